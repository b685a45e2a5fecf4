// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tray/dbusmenu.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <unordered_set>
#include <utility>

#include "engine/utf8.hpp"
#include "platform/files/files.hpp"

namespace tarnwick {

namespace dbusmenu {

namespace {

constexpr std::size_t kMaxIconBytes = std::size_t{256} * 1024;
constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

}  // namespace

// Doubles each underscore, so "a_b" becomes "a__b" and a host shows one underscore instead of
// taking the next letter as an access key. The escaped text goes through validUtf8() last, because
// a D-Bus string must be valid UTF-8.
std::string label(std::string_view title) {
  std::string escaped;
  escaped.reserve(title.size());
  for (const char c : title) {
    if (c == '_') escaped += '_';
    escaped += c;
  }
  return validUtf8(escaped);
}

std::vector<std::uint8_t> readPng(const std::string& path) {
  // A std::string may hold a NUL, but a C path ends at the first one, so such a path could name a
  // different file from the one the string spells out.
  if (path.find('\0') != std::string::npos) return {};
  auto file = readRegularFile(path, kMaxIconBytes);
  if (!file) return {};
  const std::string& bytes = file->text;
  // The size test must come first: std::equal reads as many bytes as the signature has and doesn't
  // check where the file ends. The cast matters where char is signed, since a byte of 0x89 would
  // then compare as -119 instead of 137.
  if (bytes.size() < kPngSignature.size() ||
      !std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin(),
                  [](auto expected, char c) { return expected == static_cast<std::uint8_t>(c); })) {
    return {};
  }
  return {bytes.begin(), bytes.end()};
}

// Builds the list that show() compares to find changes and that the D-Bus replies send. The order
// of the push_back calls is part of the result, because Properties compares as a vector: the same
// properties in another order would count as a change.
Properties entryProperties(const MenuEntry& entry) {
  Properties p;
  // A separator carries its type and nothing else; a label or icon set on the entry is dropped
  // here.
  if (entry.kind == MenuEntry::Kind::separator) {
    p.push_back({"type", std::string("separator")});
    return p;
  }
  if (!entry.label.empty()) p.push_back({"label", label(entry.label)});
  // dbusmenu has no header type; a disabled item is the header every host draws.
  if (!entry.enabled || entry.kind == MenuEntry::Kind::header) p.push_back({"enabled", false});
  if (entry.icon && !entry.icon->source.empty()) {
    const std::string& source = entry.icon->source;
    // An absolute path is read now and sent as image bytes, while any other text is sent as an
    // icon name for the host to look up. A file that readPng() turns down leaves the entry without
    // an icon property, not with an empty one.
    if (source.front() == '/') {
      auto png = readPng(source);
      if (!png.empty()) p.push_back({"icon-data", std::move(png)});
    } else {
      p.push_back({"icon-name", validUtf8(source)});
    }
  }
  if (entry.kind == MenuEntry::Kind::item) {
    if (!entry.shortcut.empty()) {
      // The outer list holds one key press, made of the modifier and the key: a shortcut of "Q" is
      // sent as [["Control", "Q"]].
      p.push_back({"shortcut", Shortcut{{"Control", validUtf8(entry.shortcut)}}});
    }
    // Desktops draw an empty box for a toggle whose mark is off, and nothing for other items.
    if (entry.checked) {
      p.push_back({"toggle-type", std::string("checkmark")});
      p.push_back({"toggle-state", std::int32_t{*entry.checked ? 1 : 0}});
    }
    if (!entry.submenu.empty()) p.push_back({"children-display", std::string("submenu")});
  }
  if (entry.toolTip && !entry.toolTip->empty()) {
    p.push_back({"accessible-desc", validUtf8(*entry.toolTip)});
  }
  return p;
}

}  // namespace dbusmenu

namespace {

using dbusmenu::Properties;
using dbusmenu::Property;
using dbusmenu::Value;

constexpr const char* kInterface = "com.canonical.dbusmenu";
// Each menu level nests a struct, an array and a variant; D-Bus allows 64 levels of nesting in
// all, so deeper submenus are not exported. This also bounds the recursion below.
constexpr int kMaxMenuDepth = 16;

// Returns the negative errno from the enclosing function, so it fits only in functions and lambdas
// that return int. Inside a lambda it leaves just the lambda, and the caller has to check that
// result too. The expression is evaluated once.
#define TRY(expr)          \
  do {                     \
    const int r_ = (expr); \
    if (r_ < 0) return r_; \
  } while (false)

bool wants(const DBusMenuExporter::PropertyFilter& filter, const std::string& name) {
  return filter.empty() || filter.contains(name);
}

int readFilter(sd_bus_message* m, DBusMenuExporter::PropertyFilter& filter) {
  TRY(sd_bus_message_enter_container(m, 'a', "s"));
  const char* name = nullptr;
  int r = 0;
  // sd-bus returns 1 for each string read, 0 at the end of the array and a negative errno on
  // failure, so the loop also ends on an error and the TRY after it tells the two apart. The name
  // points into the message; the set stores its own copy.
  while ((r = sd_bus_message_read_basic(m, 's', static_cast<void*>(&name))) > 0) {
    filter.emplace(name);
  }
  TRY(r);
  return sd_bus_message_exit_container(m);
}

int readIds(sd_bus_message* m, std::vector<std::int32_t>& ids) {
  const void* data = nullptr;
  std::size_t size = 0;
  // The size comes back in bytes: 12 bytes make 3 ids. The data belongs to the message, hence the
  // copy into the caller's vector.
  TRY(sd_bus_message_read_array(m, 'i', &data, &size));
  ids.resize(size / sizeof(std::int32_t));
  // An empty array may come with null pointers, which memcpy must not be given even for zero
  // bytes.
  if (!ids.empty()) std::memcpy(ids.data(), data, ids.size() * sizeof(std::int32_t));
  return 0;
}

// The table is indexed by the variant's alternative, so its order must match that of Value: index
// 0 is a string, index 4 a byte vector. A new alternative needs an entry here and a branch in
// appendVariant().
const char* signatureOf(const Value& value) {
  static constexpr std::array<const char*, std::variant_size_v<Value>> kSignatures = {"s", "b", "i",
                                                                                      "aas", "ay"};
  return kSignatures.at(value.index());
}

// Appends `value` as a variant.
int appendVariant(sd_bus_message* m, const Value& value) {
  TRY(sd_bus_message_open_container(m, 'v', signatureOf(value)));
  if (const auto* s = std::get_if<std::string>(&value)) {
    TRY(sd_bus_message_append_basic(m, 's', s->c_str()));
  } else if (const auto* b = std::get_if<bool>(&value)) {
    // For type 'b' sd-bus reads a whole int through the pointer, so a pointer to a one-byte bool
    // would make it read past the value.
    const int flag = *b ? 1 : 0;
    TRY(sd_bus_message_append_basic(m, 'b', &flag));
  } else if (const auto* i = std::get_if<std::int32_t>(&value)) {
    TRY(sd_bus_message_append_basic(m, 'i', i));
  } else if (const auto* shortcut = std::get_if<dbusmenu::Shortcut>(&value)) {
    // An array of arrays of strings: the outer container is opened once, and one inner array is
    // opened and closed for each key press. An empty shortcut still yields a valid, empty outer
    // array.
    TRY(sd_bus_message_open_container(m, 'a', "as"));
    for (const auto& keys : *shortcut) {
      TRY(sd_bus_message_open_container(m, 'a', "s"));
      for (const auto& key : keys) TRY(sd_bus_message_append_basic(m, 's', key.c_str()));
      TRY(sd_bus_message_close_container(m));
    }
    TRY(sd_bus_message_close_container(m));
  } else if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value)) {
    TRY(sd_bus_message_append_array(m, 'y', bytes->data(), bytes->size()));
  }
  return sd_bus_message_close_container(m);
}

// a{sv}
int appendProperties(sd_bus_message* m, const Properties& properties,
                     const DBusMenuExporter::PropertyFilter& filter) {
  TRY(sd_bus_message_open_container(m, 'a', "{sv}"));
  for (const auto& p : properties) {
    // A property that is filtered out leaves no trace in the dictionary, so an item with none of
    // the requested names gets an empty one.
    if (!wants(filter, p.name)) continue;
    TRY(sd_bus_message_open_container(m, 'e', "sv"));
    TRY(sd_bus_message_append_basic(m, 's', p.name.c_str()));
    TRY(appendVariant(m, p.value));
    TRY(sd_bus_message_close_container(m));
  }
  return sd_bus_message_close_container(m);
}

// The value a host assumes for a property an item does not send.
std::optional<Value> defaultValue(std::string_view name) {
  if (name == "type") return Value(std::string("standard"));
  if (name == "enabled" || name == "visible") return Value(true);
  if (name == "toggle-state") return Value(std::int32_t{-1});
  if (name == "disposition") return Value(std::string("normal"));
  if (name == "shortcut") return Value(dbusmenu::Shortcut{});
  if (name == "icon-data") return Value(std::vector<std::uint8_t>{});
  if (name == "label" || name == "icon-name" || name == "toggle-type" ||
      name == "children-display" || name == "accessible-desc") {
    return Value(std::string());
  }
  return std::nullopt;
}

// sd_bus_error_setf() fills in the error and returns a negative errno, so a handler can return
// this result directly and sd-bus sends the error as the reply.
int replyError(sd_bus_error* error, const char* what, std::int32_t id) {
  return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "%s %d", what, id);
}

// After the reply has gone out there is nobody left to tell about a failure.
template <class F>
void afterReply(F&& body) noexcept {
  try {
    body();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the caller already has its answer
  }
}

// Serves the four properties of the vtable, told apart by name. Their values are fixed, in line
// with the PROPERTY_CONST flag there, so no change signal is needed.
int propertyGetter(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/,
                   const char* property, sd_bus_message* reply, void* /*userdata*/,
                   sd_bus_error* error) {
  const std::string_view name = property;
  if (name == "Version") {
    const std::uint32_t version = 3;
    return sd_bus_message_append_basic(reply, 'u', &version);
  }
  if (name == "TextDirection") return sd_bus_message_append_basic(reply, 's', "ltr");
  if (name == "Status") return sd_bus_message_append_basic(reply, 's', "normal");
  // A null list is appended as an empty array.
  if (name == "IconThemePath") return sd_bus_message_append_strv(reply, nullptr);
  return sd_bus_error_setf(error, SD_BUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
}

}  // namespace

// sd-bus checks a call's arguments against these signatures before it runs a handler, and refers
// to the table for as long as the object is registered, hence the static storage. The offset 0 in
// the method entries hands userdata to the handler unchanged. What a handler reads and appends
// must match its signature here.
const sd_bus_vtable DBusMenuExporter::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", propertyGetter, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", propertyGetter, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", propertyGetter, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", propertyGetter, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD_WITH_ARGS("GetLayout",
                            SD_BUS_ARGS("i", parentId, "i", recursionDepth, "as", propertyNames),
                            SD_BUS_RESULT("u", revision, "(ia{sv}av)", layout), onGetLayout, 0),
    SD_BUS_METHOD_WITH_ARGS("GetGroupProperties", SD_BUS_ARGS("ai", ids, "as", propertyNames),
                            SD_BUS_RESULT("a(ia{sv})", properties), onGetGroupProperties, 0),
    SD_BUS_METHOD_WITH_ARGS("GetProperty", SD_BUS_ARGS("i", id, "s", name),
                            SD_BUS_RESULT("v", value), onGetProperty, 0),
    SD_BUS_METHOD_WITH_ARGS("Event", SD_BUS_ARGS("i", id, "s", eventId, "v", data, "u", timestamp),
                            SD_BUS_NO_RESULT, DBusMenuExporter::onEvent, 0),
    SD_BUS_METHOD_WITH_ARGS("EventGroup", SD_BUS_ARGS("a(isvu)", events),
                            SD_BUS_RESULT("ai", idErrors), DBusMenuExporter::onEventGroup, 0),
    SD_BUS_METHOD_WITH_ARGS("AboutToShow", SD_BUS_ARGS("i", id), SD_BUS_RESULT("b", needUpdate),
                            onAboutToShow, 0),
    SD_BUS_METHOD_WITH_ARGS("AboutToShowGroup", SD_BUS_ARGS("ai", ids),
                            SD_BUS_RESULT("ai", updatesNeeded, "ai", idErrors), onAboutToShowGroup,
                            0),
    SD_BUS_SIGNAL_WITH_ARGS("ItemsPropertiesUpdated",
                            SD_BUS_ARGS("a(ia{sv})", updatedProps, "a(ias)", removedProps), 0),
    SD_BUS_SIGNAL_WITH_ARGS("LayoutUpdated", SD_BUS_ARGS("u", revision, "i", parent), 0),
    SD_BUS_SIGNAL_WITH_ARGS("ItemActivationRequested", SD_BUS_ARGS("i", id, "u", timestamp), 0),
    SD_BUS_VTABLE_END};

Result<std::unique_ptr<DBusMenuExporter>> DBusMenuExporter::create(sd_bus* bus,
                                                                   std::string objectPath,
                                                                   Hooks hooks) {
  if (bus == nullptr) return errnoError(-EINVAL, "exporting the menu: no bus");
  // The exporter is built on the heap before it is registered, because sd-bus keeps its raw
  // address as userdata and that address must not change.
  std::unique_ptr<DBusMenuExporter> exporter(
      new DBusMenuExporter(bus, std::move(objectPath), std::move(hooks)));
  // The path was moved into the exporter, so from here on it has to be read from path_; the
  // parameter no longer holds it.
  if (!sd_bus_object_path_is_valid(exporter->path_.c_str())) {
    return errnoError(-EINVAL, "exporting the menu: invalid object path " + exporter->path_);
  }
  sd_bus_slot* slot = nullptr;
  const int r = sd_bus_add_object_vtable(bus, &slot, exporter->path_.c_str(), kInterface, kVtable,
                                         exporter.get());
  if (r < 0) return errnoError(r, "exporting the menu at " + exporter->path_);
  // Since a slot was asked for, the registration lasts as long as the reference to it. Keeping it
  // in the exporter ends the callbacks along with the object they point to.
  exporter->slot_.reset(slot);
  return exporter;
}

DBusMenuExporter::DBusMenuExporter(sd_bus* bus, std::string objectPath, Hooks hooks)
    : bus_(bus), path_(std::move(objectPath)), hooks_(std::move(hooks)) {
  // The root exists from the start, at index 0 and with id 0, so a host that asks before the first
  // show() gets an empty menu instead of an error. find(0) relies on this entry being there.
  nodes_.push_back(rootNode());
  indexById_.emplace(0, 0);
}

DBusMenuExporter::Node DBusMenuExporter::rootNode() {
  Node root;
  root.properties = {{"children-display", std::string("submenu")}};
  return root;
}

DBusMenuExporter::~DBusMenuExporter() = default;

// What an entry is among its parent's: its kind, its command, its label, and which of the entries
// alike it is.
std::string DBusMenuExporter::identityOf(const Node& node, std::int32_t parent,
                                         std::size_t occurrence) {
  std::string identity = std::to_string(parent);
  for (const long part : {static_cast<long>(node.kind), static_cast<long>(node.commandKind),
                          static_cast<long>(node.mode), static_cast<long>(occurrence)}) {
    identity.append(1, '\x1f').append(std::to_string(part));
  }
  return identity.append(1, '\x1f').append(node.label);
}

// Flattens the tree into a vector of nodes that refer to each other by index, then compares it
// with the current one. Equal menus end at once, the same shape leads to announce() with the ids
// kept, and anything else gets new ids where needed, a new revision and LayoutUpdated. Node
// pointers from find() don't survive a call that gets past the first test.
void DBusMenuExporter::show(const std::vector<MenuEntry>& menu) {
  // The same menu again, as most views are (a glyph changed): nothing to look at, no icon file
  // to read again.
  if (menu == entries_) return;
  entries_ = menu;
  std::vector<Node> nodes;
  nodes.push_back(rootNode());
  // Breadth first, without recursion: a parent comes before its children.
  struct Pending {
    std::size_t node;
    const std::vector<MenuEntry>* entries;
    int depth;
  };
  // The entry pointers lead into the caller's menu, which doesn't change during the loop.
  // Top-level entries have depth 1, the root being depth 0.
  std::vector<Pending> pending{{0, &menu, 1}};
  for (std::size_t p = 0; p < pending.size(); ++p) {
    // A copy, because the push_back below may reallocate pending and would leave a reference
    // dangling.
    const Pending here = pending[p];
    for (const MenuEntry& entry : *here.entries) {
      Node node;
      node.parent = here.node;
      node.kind = static_cast<int>(entry.kind);
      // Recorded even for a disabled entry, unlike node.command below. Enabling or disabling an
      // entry thus leaves the shape as it is and goes out as a property change.
      node.commandKind = entry.command ? static_cast<int>(entry.command->kind) : -1;
      if (entry.command && entry.command->kind == MenuCommand::Kind::selectMode) {
        node.mode = entry.command->mode == SleepPreventionMode::displaySleep ? 0 : 1;
      }
      node.label = entry.label;
      node.properties = dbusmenu::entryProperties(entry);
      // Separators, headers and disabled items get no command, and choose() ignores a click on a
      // node without one.
      if (entry.kind == MenuEntry::Kind::item && entry.enabled) node.command = entry.command;
      // nodes.size() is the index that the next line's push_back gives the new node, so these two
      // lines must stay in this order. The parent is looked up by index each time because that
      // push_back can move the nodes.
      nodes[here.node].children.push_back(nodes.size());
      nodes.push_back(std::move(node));
      // Entries at depth 16 are still exported, but their submenus aren't followed. The deepest
      // layout then nests 49 levels (the root's struct, and three more for each of 16 levels),
      // plus at most 5 for a shortcut property, which makes 54 of the 64 allowed.
      if (!entry.submenu.empty() && entry.kind == MenuEntry::Kind::item &&
          here.depth < kMaxMenuDepth) {
        pending.push_back({nodes.size() - 1, &entry.submenu, here.depth + 1});
      }
    }
  }

  // The same shape, entry by entry (the same kinds doing the same kinds of thing in the same
  // places): the ids stay, and only the properties that changed are sent. Hosts that are told of
  // a new layout while they show a menu build all of its entries anew (a click on one of them
  // meanwhile is lost) and keep the window at its old size.
  const bool sameShape =
      nodes.size() == nodes_.size() &&
      std::equal(nodes.begin(), nodes.end(), nodes_.begin(), [](const Node& a, const Node& b) {
        return a.children == b.children && a.kind == b.kind && a.commandKind == b.commandKind;
      });
  if (sameShape) {
    // With equal shapes, index i is the same place in both menus. The ids carry over by position,
    // and indexById_ stays correct without being rebuilt.
    for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i].id = nodes_[i].id;
    // The old nodes must live until announce() returns, because each PropertyChange points to the
    // properties of both sides.
    std::vector<Node> shown = std::exchange(nodes_, std::move(nodes));
    std::vector<PropertyChange> changes;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (shown[i].properties != nodes_[i].properties) {
        changes.push_back({nodes_[i].id, &shown[i].properties, &nodes_[i].properties});
      }
    }
    announce(changes);
    // revision_ stays as it was, so AboutToShow reports no update when the opening hook changed
    // only properties.
    return;
  }

  // A new layout. Hosts keep what they know of an id they see again: an entry keeps its id only
  // when it is the same entry, shown the same, under the same parent; every other one is new.
  std::unordered_map<std::string, std::size_t> identities;
  std::unordered_map<std::int32_t, std::size_t> indices{{0, 0}};
  // Parents come before their children in the vector, so nodes[i].id is already final when it goes
  // into the children's identities.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    std::unordered_map<std::string, std::size_t> seen;  // the children of node i alike, so far
    for (const std::size_t child : nodes[i].children) {
      Node& node = nodes[child];
      // Parent and occurrence are set to 0 here to get a key that siblings alike share. The count
      // under that key tells them apart: the first of two separators under one parent gets
      // occurrence 0, the second 1, and so they get different ids.
      const std::string alike = identityOf(node, 0, 0);
      const std::string identity = identityOf(node, nodes[i].id, seen[alike]++);
      std::int32_t id = 0;
      // Matching identities aren't enough. identities_ keeps its earlier keys when show() takes
      // the same-shape path, so a key may lead to a node that has since changed; comparing the
      // properties turns such a match down.
      if (const auto it = identities_.find(identity);
          it != identities_.end() && nodes_[it->second].properties == node.properties) {
        id = nodes_[it->second].id;
      } else {
        // Both maps are checked: indices for ids already given out in this menu, and indexById_
        // for those of the previous one, which a later node may still keep or a host may still tie
        // to an entry that is gone. Wrapping to 1 leaves 0 to the root.
        do {  // ids only wrap after two billion new entries; then skip the ones in use
          lastId_ = lastId_ == INT32_MAX ? 1 : lastId_ + 1;
        } while (indexById_.contains(lastId_) || indices.contains(lastId_));
        id = lastId_;
      }
      node.id = id;
      indices.emplace(id, child);
      identities.emplace(identity, child);
    }
  }
  // These three are replaced together because both maps hold positions in nodes_; one left behind
  // would lead to the wrong entries. This comes before the signal, so that the state already
  // matches the revision it announces.
  nodes_ = std::move(nodes);
  indexById_ = std::move(indices);
  identities_ = std::move(identities);
  if (++revision_ == 0) revision_ = 1;  // after four billion menus; 0 reads as "none" to hosts
  // A host that misses this refetches when it next opens the menu; nothing to do about it here.
  (void)sd_bus_emit_signal(bus_, path_.c_str(), kInterface, "LayoutUpdated", "ui", revision_,
                           std::int32_t{0});
}

// Returns null for an unknown id. The pointer leads into nodes_ and dies when show() replaces the
// vector, so look the id up again after running a hook.
const DBusMenuExporter::Node* DBusMenuExporter::find(std::int32_t id) const {
  const auto it = indexById_.find(id);
  return it == indexById_.end() ? nullptr : &nodes_[it->second];
}

// Goes over the changes twice because the signal holds two arrays, one after the other: new or
// altered values, then the names of properties that are gone. A label going from "A" to "B"
// appears only in the first; an entry that loses its mark lists toggle-type and toggle-state in
// the second.
void DBusMenuExporter::announce(const std::vector<PropertyChange>& changes) {
  if (changes.empty()) return;
  sd_bus_message* raw = nullptr;
  // r carries the first failure through the rest of the method: later steps run only while it is
  // not negative, and a message that couldn't be completed is never sent.
  int r =
      sd_bus_message_new_signal(bus_, &raw, path_.c_str(), kInterface, "ItemsPropertiesUpdated");
  const sd::Message signal(raw);
  const PropertyFilter all;
  if (r >= 0) r = sd_bus_message_open_container(raw, 'a', "(ia{sv})");
  for (const auto& change : changes) {
    Properties updated;
    for (const auto& p : *change.after) {
      // Compares name and value together, so both a new property and one with another value count
      // as updated.
      if (std::find(change.before->begin(), change.before->end(), p) == change.before->end()) {
        updated.push_back(p);
      }
    }
    // An entry that only lost properties gets no struct in this array.
    if (r >= 0 && !updated.empty()) {
      r = sd_bus_message_open_container(raw, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append_basic(raw, 'i', &change.id);
      if (r >= 0) r = appendProperties(raw, updated, all);
      if (r >= 0) r = sd_bus_message_close_container(raw);
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(raw);
  if (r >= 0) r = sd_bus_message_open_container(raw, 'a', "(ias)");
  for (const auto& change : changes) {
    std::vector<const std::string*> gone;
    for (const auto& old : *change.before) {
      // Only the name counts here: a property with a new value was already sent in the first array
      // and must not be listed as removed too.
      const bool kept = std::any_of(change.after->begin(), change.after->end(),
                                    [&](const Property& p) { return p.name == old.name; });
      if (!kept) gone.push_back(&old.name);
    }
    if (gone.empty()) continue;
    if (r >= 0) r = sd_bus_message_open_container(raw, 'r', "ias");
    if (r >= 0) r = sd_bus_message_append_basic(raw, 'i', &change.id);
    if (r >= 0) r = sd_bus_message_open_container(raw, 'a', "s");
    for (const auto* name : gone) {
      if (r >= 0) r = sd_bus_message_append_basic(raw, 's', name->c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(raw);
    if (r >= 0) r = sd_bus_message_close_container(raw);
  }
  if (r >= 0) r = sd_bus_message_close_container(raw);
  // As with LayoutUpdated, a lost signal is made good by the next opening.
  if (r >= 0) (void)sd_bus_send(bus_, raw, nullptr);
}

// The hook may call show(), so callers look nodes up after this call, not before.
void DBusMenuExporter::runOpening() {
  if (hooks_.opening) hooks_.opening();
}

// Accepts the result of find() as it is: an unknown id, an entry that can't be chosen and a
// missing hook all end here quietly.
void DBusMenuExporter::choose(const Node* node) {
  if (node == nullptr || !node->command || !hooks_.chosen) return;
  // A copy: the command may show a new menu, which replaces the node.
  const MenuCommand command = *node->command;
  hooks_.chosen(command);
}

// sd-bus calls plain functions, so this and the handlers below turn userdata, the pointer
// registered by create(), back into the exporter and pass the call on to the member that does the
// work.
int DBusMenuExporter::onGetLayout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return sd::guarded(nullptr,
                     [&] { return static_cast<DBusMenuExporter*>(userdata)->getLayout(m, error); });
}
int DBusMenuExporter::onGetGroupProperties(sd_bus_message* m, void* userdata,
                                           sd_bus_error* /*error*/) {
  return sd::guarded(
      nullptr, [&] { return static_cast<DBusMenuExporter*>(userdata)->getGroupProperties(m); });
}
int DBusMenuExporter::onGetProperty(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return sd::guarded(
      nullptr, [&] { return static_cast<DBusMenuExporter*>(userdata)->getProperty(m, error); });
}
int DBusMenuExporter::onEvent(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return sd::guarded(nullptr,
                     [&] { return static_cast<DBusMenuExporter*>(userdata)->event(m, error); });
}
int DBusMenuExporter::onEventGroup(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return sd::guarded(
      nullptr, [&] { return static_cast<DBusMenuExporter*>(userdata)->eventGroup(m, error); });
}
int DBusMenuExporter::onAboutToShow(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return sd::guarded(
      nullptr, [&] { return static_cast<DBusMenuExporter*>(userdata)->aboutToShow(m, error); });
}
int DBusMenuExporter::onAboutToShowGroup(sd_bus_message* m, void* userdata,
                                         sd_bus_error* /*error*/) {
  return sd::guarded(nullptr,
                     [&] { return static_cast<DBusMenuExporter*>(userdata)->aboutToShowGroup(m); });
}

// Writes one node and, below it, as many levels as depth allows: 0 stops at the node, a negative
// depth takes the whole subtree. With depth 1 on the root, its entries are written with depth 0,
// and each of them gets an empty child array.
int DBusMenuExporter::appendLayout(sd_bus_message* m, std::size_t index, int depth,
                                   const PropertyFilter& filter) const {
  const Node& node = nodes_[index];
  TRY(sd_bus_message_open_container(m, 'r', "ia{sv}av"));
  TRY(sd_bus_message_append_basic(m, 'i', &node.id));
  TRY(appendProperties(m, node.properties, filter));
  // The child array is part of the struct's signature, so it is written even when it stays empty.
  TRY(sd_bus_message_open_container(m, 'a', "v"));
  if (depth != 0) {
    // Recursion is bounded by kMaxMenuDepth, which show() enforces.
    const int below = depth < 0 ? depth : depth - 1;
    for (const std::size_t child : node.children) {
      // Each child is wrapped in a variant because a D-Bus signature can't refer to itself; the
      // variant is what allows a tree of any shape.
      TRY(sd_bus_message_open_container(m, 'v', "(ia{sv}av)"));
      TRY(appendLayout(m, child, below, filter));
      TRY(sd_bus_message_close_container(m));
    }
  }
  TRY(sd_bus_message_close_container(m));
  return sd_bus_message_close_container(m);
}

int DBusMenuExporter::getLayout(sd_bus_message* m, sd_bus_error* error) {
  std::int32_t parent = 0;
  std::int32_t depth = 0;
  PropertyFilter filter;
  TRY(sd_bus_message_read(m, "ii", &parent, &depth));
  TRY(readFilter(m, filter));
  const auto it = indexById_.find(parent);
  if (it == indexById_.end()) return replyError(error, "No menu item", parent);
  sd_bus_message* raw = nullptr;
  TRY(sd_bus_message_new_method_return(m, &raw));
  // Takes ownership of the message, so that an early return from the TRY lines below doesn't leak
  // it.
  const sd::Message reply(raw);
  TRY(sd_bus_message_append_basic(raw, 'u', &revision_));
  TRY(appendLayout(raw, it->second, depth, filter));
  TRY(sd_bus_send(nullptr, raw, nullptr));
  // A positive result tells sd-bus that the call has been dealt with; the reply was already sent
  // above.
  return 1;
}

int DBusMenuExporter::getGroupProperties(sd_bus_message* m) {
  std::vector<std::int32_t> ids;
  PropertyFilter filter;
  TRY(readIds(m, ids));
  TRY(readFilter(m, filter));
  sd_bus_message* raw = nullptr;
  TRY(sd_bus_message_new_method_return(m, &raw));
  const sd::Message reply(raw);
  TRY(sd_bus_message_open_container(raw, 'a', "(ia{sv})"));
  // A TRY in here returns only from the lambda, so its callers wrap it in a TRY of their own.
  const auto append = [&](const Node& node) {
    TRY(sd_bus_message_open_container(raw, 'r', "ia{sv}"));
    TRY(sd_bus_message_append_basic(raw, 'i', &node.id));
    TRY(appendProperties(raw, node.properties, filter));
    return sd_bus_message_close_container(raw);
  };
  // No ids means every node, the root included.
  if (ids.empty()) {
    for (const auto& node : nodes_) TRY(append(node));
  } else {
    // Each item once, however often a host names it.
    std::unordered_set<std::int32_t> seen;
    for (const std::int32_t id : ids) {
      const Node* node = find(id);
      // Ids without a node are left out of the answer without an error.
      if (node != nullptr && seen.insert(id).second) TRY(append(*node));
    }
  }
  TRY(sd_bus_message_close_container(raw));
  TRY(sd_bus_send(nullptr, raw, nullptr));
  return 1;
}

int DBusMenuExporter::getProperty(sd_bus_message* m, sd_bus_error* error) {
  std::int32_t id = 0;
  const char* name = nullptr;
  TRY(sd_bus_message_read(m, "is", &id, &name));
  const Node* node = find(id);
  if (node == nullptr) return replyError(error, "No menu item", id);
  std::optional<Value> value;
  for (const auto& p : node->properties) {
    if (p.name == name) value = p.value;
  }
  // The item's own value comes first and the default stands in for one that wasn't sent. Asking
  // any item for "visible" gives true, as entryProperties() doesn't set it.
  if (!value) value = defaultValue(name);
  if (!value) {
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "No property %s", name);
  }
  sd_bus_message* raw = nullptr;
  TRY(sd_bus_message_new_method_return(m, &raw));
  const sd::Message reply(raw);
  TRY(appendVariant(raw, *value));
  TRY(sd_bus_send(nullptr, raw, nullptr));
  return 1;
}

namespace {

struct MenuEvent {
  std::int32_t id = 0;
  std::string type;
};

// (isvu) without its container: the data and the timestamp are of no use here.
int readEvent(sd_bus_message* m, MenuEvent& event) {
  const char* type = nullptr;
  std::uint32_t timestamp = 0;
  TRY(sd_bus_message_read(m, "is", &event.id, &type));
  event.type = type;
  TRY(sd_bus_message_skip(m, "v"));
  return sd_bus_message_read_basic(m, 'u', &timestamp);
}

}  // namespace

int DBusMenuExporter::event(sd_bus_message* m, sd_bus_error* error) {
  MenuEvent e;
  TRY(readEvent(m, e));
  // Runs before the reply, as the hook's contract says. The root is always present, so the lookup
  // on the next line can't fail for this event.
  if (e.id == 0 && e.type == "opened") runOpening();
  if (find(e.id) == nullptr) return replyError(error, "No menu item", e.id);
  // The reply goes first: libdbusmenu hosts wait for it, and a command may take its time.
  TRY(sd_bus_reply_method_return(m, ""));
  afterReply([&] {
    if (e.type == "clicked") {
      // The entry as it is now: the opening may have shown a new menu.
      choose(find(e.id));
    } else if (e.id == 0 && e.type == "closed" && hooks_.closed) {
      hooks_.closed();
    }
  });
  return 1;
}

// Works in stages: decode the whole array, check the ids, run the opening hook, pick the click,
// reply, then run the other hooks. Nothing acts on an event until the full message has been read,
// so a malformed one has no effect.
int DBusMenuExporter::eventGroup(sd_bus_message* m, sd_bus_error* error) {
  std::vector<MenuEvent> events;
  TRY(sd_bus_message_enter_container(m, 'a', "(isvu)"));
  for (;;) {
    const int r = sd_bus_message_enter_container(m, 'r', "isvu");
    TRY(r);
    // 0 means the end of the array; failures have already left through the TRY above.
    if (r == 0) break;
    MenuEvent& e = events.emplace_back();
    TRY(readEvent(m, e));
    TRY(sd_bus_message_exit_container(m));
  }
  TRY(sd_bus_message_exit_container(m));

  std::vector<std::int32_t> idErrors;
  std::unordered_set<std::int32_t> reported;
  bool opening = false;
  for (const auto& e : events) {
    if (find(e.id) == nullptr) {
      // An unknown id is reported once, in the order of its first appearance: events for 9, 4 and
      // 9 give [9, 4].
      if (reported.insert(e.id).second) idErrors.push_back(e.id);
    } else if (e.id == 0 && e.type == "opened") {
      // A flag instead of a call, so several "opened" events in one group run the hook once.
      opening = true;
    }
  }
  // As the interface says: an error only when none of the items is there.
  if (!events.empty() && std::none_of(events.begin(), events.end(),
                                      [&](const MenuEvent& e) { return find(e.id) != nullptr; })) {
    return sd_bus_error_set_const(error, SD_BUS_ERROR_INVALID_ARGS, "No such menu items");
  }
  if (opening) runOpening();
  // A person chooses one entry from an open menu, and the menu closes: a group holds at most one
  // real click. Further clicks in it are ignored, so that no peer can make one call cost a
  // thousand commands.
  std::optional<std::int32_t> target;
  bool closed = false;
  for (const auto& e : events) {
    // Checked again because the opening hook may have replaced the menu since the first loop.
    if (find(e.id) == nullptr) continue;
    if (e.type == "clicked" && !target) target = e.id;
    if (e.id == 0 && e.type == "closed") closed = true;
  }
  sd_bus_message* raw = nullptr;
  TRY(sd_bus_message_new_method_return(m, &raw));
  const sd::Message reply(raw);
  // sd-bus takes the length in bytes, not in elements.
  TRY(sd_bus_message_append_array(raw, 'i', idErrors.data(),
                                  idErrors.size() * sizeof(std::int32_t)));
  TRY(sd_bus_send(nullptr, raw, nullptr));
  afterReply([&] {
    // The entry as it is now: the opening may have shown a new menu.
    if (target) choose(find(*target));
    if (closed && hooks_.closed) hooks_.closed();
  });
  return 1;
}

int DBusMenuExporter::aboutToShow(sd_bus_message* m, sd_bus_error* error) {
  std::int32_t id = 0;
  TRY(sd_bus_message_read_basic(m, 'i', &id));
  bool needUpdate = false;
  if (id == 0) {
    // The hook's effect is seen by comparing revisions. A new layout raises the revision and gives
    // true; a change of properties alone has already gone out as a signal and gives false.
    const std::uint32_t before = revision_;
    runOpening();
    needUpdate = revision_ != before;
  } else if (find(id) == nullptr) {
    return replyError(error, "No menu item", id);
  }
  return sd_bus_reply_method_return(m, "b", static_cast<int>(needUpdate));
}

// Takes many ids in one call, but only the root has an opening hook, so a submenu's id is merely
// checked for existence. The hook runs at most once, however often 0 is listed, and the first
// array of the reply is either empty or [0].
int DBusMenuExporter::aboutToShowGroup(sd_bus_message* m) {
  std::vector<std::int32_t> ids;
  TRY(readIds(m, ids));
  std::vector<std::int32_t> idErrors;
  std::unordered_set<std::int32_t> reported;
  bool root = false;
  for (const std::int32_t id : ids) {
    if (id == 0) {
      root = true;
    } else if (find(id) == nullptr && reported.insert(id).second) {
      idErrors.push_back(id);
    }
  }
  std::vector<std::int32_t> updatesNeeded;
  if (root) {
    const std::uint32_t before = revision_;
    runOpening();
    if (revision_ != before) updatesNeeded.push_back(0);
  }
  sd_bus_message* raw = nullptr;
  TRY(sd_bus_message_new_method_return(m, &raw));
  const sd::Message reply(raw);
  // The updates go before the errors. Both arrays have the same type, so sd-bus would not notice
  // if they were swapped.
  TRY(sd_bus_message_append_array(raw, 'i', updatesNeeded.data(),
                                  updatesNeeded.size() * sizeof(std::int32_t)));
  TRY(sd_bus_message_append_array(raw, 'i', idErrors.data(),
                                  idErrors.size() * sizeof(std::int32_t)));
  TRY(sd_bus_send(nullptr, raw, nullptr));
  return 1;
}

}  // namespace tarnwick
