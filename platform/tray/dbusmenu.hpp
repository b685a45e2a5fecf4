#pragma once

// The shell's menu model exported as com.canonical.dbusmenu, the menu a tray host draws for the
// status item. The interface is in platform/tray/dbus/com.canonical.dbusmenu.xml.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "engine/error.hpp"
#include "platform/bus/sd_bus.hpp"
#include "shell/menu.hpp"

namespace tarnwick {

namespace dbusmenu {

using Shortcut = std::vector<std::vector<std::string>>;  // aas
using Value = std::variant<std::string, bool, std::int32_t, Shortcut, std::vector<std::uint8_t>>;
struct Property {
  std::string name;
  Value value;
  bool operator==(const Property&) const = default;
};
// Only the properties whose values differ from the defaults, in a fixed order.
using Properties = std::vector<Property>;

// A title as a label: dbusmenu reads "_" as the access-key marker, so a literal one is doubled.
std::string label(std::string_view title);

// The bytes of the PNG file at `path`, or empty when it is not a readable regular PNG file of at
// most 256 KiB. Never blocks on a FIFO or a device.
std::vector<std::uint8_t> readPng(const std::string& path);

// The properties a host needs to draw `item`. `checkable` says whether it shows a check mark
// state at all.
Properties itemProperties(const MenuItem& item, bool checkable);

}  // namespace dbusmenu

class DBusMenuExporter {
 public:
  struct Hooks {
    // The host is about to show the root menu: AboutToShow(0), AboutToShowGroup holding 0, or
    // Event(0, "opened"). Runs before the reply, so that a setMenu() it makes is in the answer.
    std::function<void()> opening;
    // Event(0, "closed"), after the reply. Some hosts never send it.
    std::function<void()> closed;
    // An item was clicked and its action has run (once for all the clicks of one call). Hosts
    // keep a copy of the menu and show it at the next opening before they hear of any change,
    // so the copy is best brought up to date now.
    std::function<void()> chosen;
    // Whether a standard item shows a check mark state (toggle-type "checkmark" with
    // toggle-state 0 or 1). The model has no "checkable" flag, and an item whose mark is off
    // looks the same as one that never has a mark, so only the caller knows which items toggle.
    // Unset: the items whose mark is on.
    std::function<bool(const MenuItem&)> checkable;
  };

  // Exports com.canonical.dbusmenu at `objectPath` on `bus`, which must outlive this object and
  // be served by the caller's loop. Fails when the object cannot be added.
  static Result<std::unique_ptr<DBusMenuExporter>> create(sd_bus* bus, std::string objectPath,
                                                          Hooks hooks);

  DBusMenuExporter(const DBusMenuExporter&) = delete;
  DBusMenuExporter& operator=(const DBusMenuExporter&) = delete;
  ~DBusMenuExporter();

  // Shows `menu` from now on (null: an empty root): a new revision, announced by
  // LayoutUpdated(revision, 0) — unless it has the current menu's shape (the same tree of items
  // of the same types): then its items take over the current ids, the revision stays, and what
  // differs (titles, marks, enabled...) is sent as ItemsPropertiesUpdated, which hosts apply to
  // the menu they show rather than building it anew. Items keep their ids as long as the same
  // MenuItem objects stay. Items added to or removed from `menu` later are shown from the
  // next turn of the bus's event loop, with one LayoutUpdated for all of them (at once when the
  // bus has no loop). An item's action and the hooks may call this, but must not destroy the
  // exporter while it is answering.
  void setMenu(std::shared_ptr<Menu> menu);
  [[nodiscard]] const std::shared_ptr<Menu>& menu() const { return menu_; }

  // The items' properties changed in place (titles, marks, enabled...), not the structure:
  // sends ItemsPropertiesUpdated with what changed, and nothing when nothing did.
  void itemsChanged();

  // The layout revision GetLayout returns and LayoutUpdated announces; starts at 1.
  [[nodiscard]] std::uint32_t revision() const { return revision_; }

  // Property names a host asked for; empty means all of them.
  using PropertyFilter = std::unordered_set<std::string>;

 private:
  struct Node {
    std::int32_t id = 0;
    std::shared_ptr<MenuItem> item;  // null for the root
    std::vector<std::size_t> children;
    dbusmenu::Properties properties;
  };

  DBusMenuExporter(sd_bus* bus, std::string objectPath, Hooks hooks);

  void rebuild();
  void relayoutSoon();
  bool adoptIdsIfSameShape(const std::vector<Node>& shown);
  struct PropertyChange {
    std::int32_t id;
    const dbusmenu::Properties* before;
    const dbusmenu::Properties* after;
  };
  void announce(const std::vector<PropertyChange>& changes);
  std::int32_t idFor(const MenuItem* item,
                     const std::unordered_map<const MenuItem*, std::int32_t>& previous);
  [[nodiscard]] dbusmenu::Properties propertiesOf(const Node& node) const;
  [[nodiscard]] const Node* find(std::int32_t id) const;
  void runOpening();
  int appendLayout(sd_bus_message* m, std::size_t index, int depth,
                   const PropertyFilter& filter) const;

  static const sd_bus_vtable kVtable[];

  static int onGetLayout(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onGetGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onGetProperty(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onEvent(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onEventGroup(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onAboutToShow(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onAboutToShowGroup(sd_bus_message* m, void* userdata, sd_bus_error* error);
  int getLayout(sd_bus_message* m, sd_bus_error* error);
  int getGroupProperties(sd_bus_message* m);
  int getProperty(sd_bus_message* m, sd_bus_error* error);
  int event(sd_bus_message* m, sd_bus_error* error);
  int eventGroup(sd_bus_message* m, sd_bus_error* error);
  int aboutToShow(sd_bus_message* m, sd_bus_error* error);
  int aboutToShowGroup(sd_bus_message* m);

  sd_bus* bus_;
  std::string path_;
  Hooks hooks_;
  sd::Slot slot_;
  sd::Source relayout_;  // announces changes of the shown menu's items, once per loop turn
  std::shared_ptr<Menu> menu_;
  std::uint32_t revision_ = 1;
  std::vector<Node> nodes_;  // nodes_[0] is the root; they hold the items
  std::unordered_map<std::int32_t, std::size_t> indexById_;
  std::unordered_map<const MenuItem*, std::int32_t> idByItem_;
  std::int32_t lastId_ = 0;
};

}  // namespace tarnwick
