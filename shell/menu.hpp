#pragma once

// The shell's menus: what the status menu is made of, independent of how the desktop shows it.

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

class Menu;
struct MenuItem;

// Told when a menu opens and closes.
class MenuDelegate {
 public:
  virtual ~MenuDelegate() = default;
  virtual void menuWillOpen(const std::shared_ptr<Menu>& menu) = 0;
  virtual void menuDidClose(const std::shared_ptr<Menu>& menu) = 0;
};

// A picture beside an item's title.
struct MenuImage {
  std::string source;  // a name in the icon theme, or the absolute path of an image file
  int width = 16;      // the size it is drawn at
  int height = 16;
};

struct MenuItem {
  enum class Kind { standard, separator, sectionHeader };

  // A standard item. Without an action, choosing it does nothing.
  static std::shared_ptr<MenuItem> make(std::string title,
                                        std::function<void(MenuItem&)> action = {},
                                        std::string keyEquivalent = {});
  static std::shared_ptr<MenuItem> separatorItem();
  // A title over the items that follow it; it cannot be chosen.
  static std::shared_ptr<MenuItem> sectionHeader(std::string title);

  Kind kind = Kind::standard;
  std::string title;
  std::function<void(MenuItem& sender)> action;
  std::string keyEquivalent;  // pressed with the platform's usual modifier
  bool enabled = true;
  bool on = false;  // its check mark
  // Whether the item is a toggle, whose mark shows even while it is off. Desktops draw an empty
  // box for those, and nothing for other items.
  bool toggles = false;
  int tag = 0;
  std::any representedObject;
  std::optional<MenuImage> image;
  std::optional<std::string> toolTip;
  std::shared_ptr<Menu> submenu;
};

class Menu {
 public:
  void addItem(std::shared_ptr<MenuItem> item) {
    items_.push_back(std::move(item));
    changed();
  }
  void insertItem(std::shared_ptr<MenuItem> item, std::size_t index);
  void removeItem(std::size_t index);

  [[nodiscard]] const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }
  [[nodiscard]] std::size_t numberOfItems() const { return items_.size(); }
  [[nodiscard]] MenuItem& item(std::size_t index) const { return *items_.at(index); }

  MenuDelegate* delegate = nullptr;
  // Called after every item added or removed, so that whoever shows the menu can show the
  // change. At most one observer: the one showing it.
  std::function<void()> itemsChanged;
  // When true, items are enabled by whether their action can be taken; the status menu keeps
  // every item as it was built.
  bool autoenablesItems = true;

 private:
  void changed() const {
    if (itemsChanged) itemsChanged();
  }

  std::vector<std::shared_ptr<MenuItem>> items_;
};

}  // namespace tarnwick
