/*
 * Builds the items of a menu and edits the list that holds them. The list is already altered when
 * changed() runs, so an observer that reads items() from its callback sees the new state.
 */
#include "shell/menu.hpp"

#include <algorithm>

namespace tarnwick {

std::shared_ptr<MenuItem> MenuItem::make(std::string title, std::function<void(MenuItem&)> action,
                                         std::string keyEquivalent) {
  auto item = std::make_shared<MenuItem>();
  item->title = std::move(title);
  item->action = std::move(action);
  item->keyEquivalent = std::move(keyEquivalent);
  return item;
}

std::shared_ptr<MenuItem> MenuItem::separatorItem() {
  auto item = std::make_shared<MenuItem>();
  item->kind = Kind::separator;
  return item;
}

std::shared_ptr<MenuItem> MenuItem::sectionHeader(std::string title) {
  auto item = std::make_shared<MenuItem>();
  item->kind = Kind::sectionHeader;
  item->title = std::move(title);
  item->enabled = false;
  return item;
}

void Menu::insertItem(std::shared_ptr<MenuItem> item, std::size_t index) {
  // An index past the end appends: with three items, 9 becomes 3. Unclamped, the iterator would
  // point outside the vector.
  index = std::min(index, items_.size());
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
  changed();
}

void Menu::removeItem(std::size_t index) {
  // Nothing was removed, so the observer is not called either.
  if (index >= items_.size()) return;
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
  changed();
}

}  // namespace tarnwick
