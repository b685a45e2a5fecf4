// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// The shell's menu, a tree of entries, exported as com.canonical.dbusmenu: the menu a tray host
// draws for the status item. The interface is in platform/tray/dbus/com.canonical.dbusmenu.xml.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "engine/error.hpp"
#include "platform/bus/sd_bus.hpp"
#include "shell/tray_view.hpp"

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

// The properties a host needs to draw `entry` (its own, not its submenu's entries').
Properties entryProperties(const MenuEntry& entry);

}  // namespace dbusmenu

class DBusMenuExporter {
 public:
  struct Hooks {
    // The host is about to show the root menu: AboutToShow(0), AboutToShowGroup holding 0, or
    // Event(0, "opened"). Runs before the reply, so that a menu it shows is in the answer.
    std::function<void()> opening;
    // Event(0, "closed"), after the reply. Some hosts never send it.
    std::function<void()> closed;
    // An entry that can be chosen was clicked (once for all the clicks of one call), after the
    // reply: its command.
    std::function<void(const MenuCommand&)> chosen;
  };

  // Exports com.canonical.dbusmenu at `objectPath` on `bus`, which must outlive this object and
  // be served by the caller's loop. Fails when the object cannot be added.
  static Result<std::unique_ptr<DBusMenuExporter>> create(sd_bus* bus, std::string objectPath,
                                                          Hooks hooks);

  DBusMenuExporter(const DBusMenuExporter&) = delete;
  DBusMenuExporter& operator=(const DBusMenuExporter&) = delete;
  ~DBusMenuExporter();

  // Shows `menu` (the root's entries) from now on. A menu of the same shape, entry by entry
  // (the same kinds of entry with the same kinds of command in the same places), keeps every
  // id, and only what differs (labels, marks, enabled...) is sent, as ItemsPropertiesUpdated,
  // which hosts apply to the menu they show. Any other is a new revision, announced by
  // LayoutUpdated(revision, 0): hosts build the menu anew, and an entry keeps its id there only
  // when it is the same entry (its kind, command and label, under the same parent) shown the
  // same. The hooks may call this, but must not destroy the exporter.
  void show(const std::vector<MenuEntry>& menu);

  // The layout revision GetLayout returns and LayoutUpdated announces; starts at 1.
  [[nodiscard]] std::uint32_t revision() const { return revision_; }

  // Property names a host asked for; empty means all of them.
  using PropertyFilter = std::unordered_set<std::string>;

 private:
  struct Node {
    std::int32_t id = 0;
    std::size_t parent = 0;
    std::vector<std::size_t> children;
    dbusmenu::Properties properties;
    std::optional<MenuCommand> command;  // what choosing it does; none when it cannot be chosen
    // What the entry is: its kind (-1: the root), its command's kind (-1: none) and mode, its
    // label.
    int kind = -1;
    int commandKind = -1;
    int mode = -1;
    std::string label;
  };
  struct PropertyChange {
    std::int32_t id;
    const dbusmenu::Properties* before;
    const dbusmenu::Properties* after;
  };

  DBusMenuExporter(sd_bus* bus, std::string objectPath, Hooks hooks);
  static Node rootNode();
  static std::string identityOf(const Node& node, std::int32_t parent, std::size_t occurrence);

  void announce(const std::vector<PropertyChange>& changes);
  [[nodiscard]] const Node* find(std::int32_t id) const;
  void runOpening();
  void choose(const Node* node);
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
  std::uint32_t revision_ = 1;
  std::vector<MenuEntry> entries_;  // as last shown
  std::vector<Node> nodes_;         // nodes_[0] is the root
  std::unordered_map<std::int32_t, std::size_t> indexById_;
  std::unordered_map<std::string, std::size_t> identities_;  // into nodes_, by identityOf()
  std::int32_t lastId_ = 0;
};

}  // namespace tarnwick
