/*
 * Serves a menu as a com.canonical.dbusmenu object on D-Bus and carries the host's clicks back to
 * the items' actions. rebuild() flattens the menu tree into nodes_, with indexById_ and idByItem_
 * as its lookup maps, and the method handlers answer from that copy instead of walking the menu.
 * setMenu() builds the copy anew and announces a new layout unless the shape is unchanged;
 * itemsChanged() keeps the shape and sends only property differences. The opening hook runs before
 * the host gets its answer, so a menu replaced there is already the one described. Actions and the
 * chosen and closed hooks run after the reply.
 */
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

// The limit handed to readRegularFile(): 256 * 1024 = 262144 bytes. Icon bytes stay in memory with
// their node and travel inside the D-Bus replies, so raising this makes both grow.
constexpr std::size_t kMaxIconBytes = std::size_t{256} * 1024;
// Kept as unsigned bytes: 0x89 is 137, which a signed char cannot hold.
constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

}  // namespace

// dbusmenu takes a single underscore in a label as the mark of an access key and a doubled one as
// a literal underscore, so "a_b" goes out as "a__b".
std::string label(std::string_view title) {
  std::string escaped;
  escaped.reserve(title.size());
  for (const char c : title) {
    if (c == '_') escaped += '_';
    escaped += c;
  }
  // sd-bus refuses to append a string that is not valid UTF-8, and that one refusal would fail the
  // whole reply. Doubling an ASCII underscore beforehand cannot split a multibyte character.
  return validUtf8(escaped);
}

// An empty result stands for every failure alike: a bad path, a file that could not be read, or
// content without the PNG signature. itemProperties() then sends no icon-data.
std::vector<std::uint8_t> readPng(const std::string& path) {
  // A C string ends at its first NUL, so a path with one inside could name a different file to the
  // system than it does here.
  if (path.find('\0') != std::string::npos) return {};
  auto file = readRegularFile(path, kMaxIconBytes);
  if (!file) return {};
  const std::string& bytes = file->text;
  // The size is checked first because this form of std::equal reads as many bytes as the signature
  // has, past the end of a shorter file. The cast matters where char is signed: the byte 0x89
  // would otherwise compare as -119 against 137.
  if (bytes.size() < kPngSignature.size() ||
      !std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin(),
                  [](auto expected, char c) { return expected == static_cast<std::uint8_t>(c); })) {
    return {};
  }
  return {bytes.begin(), bytes.end()};
}

// Sends only what differs from the host's defaults, which defaultValue() lists; an absent property
// means the default. The properties are added in a fixed order, so that an unchanged item gives an
// equal list when itemsChanged() compares it with the stored one.
Properties itemProperties(const MenuItem& item, bool checkable) {
  Properties p;
  if (item.kind == MenuItem::Kind::separator) {
    p.push_back({"type", std::string("separator")});
    return p;
  }
  if (!item.title.empty()) p.push_back({"label", label(item.title)});
  // dbusmenu has no header type; a disabled item is the header every host draws.
  if (!item.enabled || item.kind == MenuItem::Kind::sectionHeader) {
    p.push_back({"enabled", false});
  }
  if (item.image && !item.image->source.empty()) {
    const std::string& source = item.image->source;
    // A source that starts with '/' is a file, and its bytes are sent; anything else goes out as
    // an icon name for the host to look up. A file that gives no PNG leaves the item without an
    // icon property.
    if (source.front() == '/') {
      auto png = readPng(source);
      if (!png.empty()) p.push_back({"icon-data", std::move(png)});
    } else {
      p.push_back({"icon-name", validUtf8(source)});
    }
  }
  if (item.kind == MenuItem::Kind::standard) {
    if (!item.keyEquivalent.empty()) {
      // A shortcut is a list of key combinations, each a list of keys: the key equivalent "q"
      // becomes the single combination {"Control", "q"}.
      p.push_back({"shortcut", Shortcut{{"Control", validUtf8(item.keyEquivalent)}}});
    }
    if (checkable) {
      p.push_back({"toggle-type", std::string("checkmark")});
      // A checkable item sends its state even when it is off, as 0. Left out, it would read as the
      // default -1, which is neither on nor off.
      p.push_back({"toggle-state", std::int32_t{item.on ? 1 : 0}});
    }
    if (item.submenu) p.push_back({"children-display", std::string("submenu")});
  }
  if (item.toolTip && !item.toolTip->empty()) {
    p.push_back({"accessible-desc", validUtf8(*item.toolTip)});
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

// Leaves the enclosing function, or the enclosing lambda, with sd-bus's negative errno; zero and
// positive results go on. The do/while makes it one statement, so it can follow an unbraced if or
// for. The variable is r_ because TRY(r) with an inner r would initialise that r from itself.
#define TRY(expr)          \
  do {                     \
    const int r_ = (expr); \
    if (r_ < 0) return r_; \
  } while (false)

// An empty filter means that the host named no properties, and so wants them all.
bool wants(const DBusMenuExporter::PropertyFilter& filter, const std::string& name) {
  return filter.empty() || filter.contains(name);
}

int readFilter(sd_bus_message* m, DBusMenuExporter::PropertyFilter& filter) {
  TRY(sd_bus_message_enter_container(m, 'a', "s"));
  const char* name = nullptr;
  int r = 0;
  while ((r = sd_bus_message_read_basic(m, 's', static_cast<void*>(&name))) > 0) {
    filter.emplace(name);
  }
  // The loop ends both on 0, at the end of the array, and on a negative error; only the error may
  // return here, since the container still has to be left.
  TRY(r);
  return sd_bus_message_exit_container(m);
}

int readIds(sd_bus_message* m, std::vector<std::int32_t>& ids) {
  const void* data = nullptr;
  std::size_t size = 0;
  // Gives a pointer into the message and a size in bytes, not in elements: 12 bytes are 3 ids. The
  // ids are copied out, so they do not depend on the message.
  TRY(sd_bus_message_read_array(m, 'i', &data, &size));
  ids.resize(size / sizeof(std::int32_t));
  // An empty array may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!ids.empty()) std::memcpy(ids.data(), data, ids.size() * sizeof(std::int32_t));
  return 0;
}

// index() picks the signature, so the strings must stand in the order of Value's alternatives. A
// new alternative needs an entry here and a branch in appendVariant(); the two must agree, or
// sd-bus refuses the value.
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
    // sd-bus reads a 'b' through a pointer to int, which is wider than a C++ bool.
    const int flag = *b ? 1 : 0;
    TRY(sd_bus_message_append_basic(m, 'b', &flag));
  } else if (const auto* i = std::get_if<std::int32_t>(&value)) {
    TRY(sd_bus_message_append_basic(m, 'i', i));
  } else if (const auto* shortcut = std::get_if<dbusmenu::Shortcut>(&value)) {
    // "aas" needs its outer array opened by hand, then one inner array of strings for each
    // combination; the containers must be closed in the reverse order.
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
  // getProperty() falls back on this when the item holds no such property: "enabled" is answered
  // with true for an item that never sent it. nullopt marks a name that is not known here, which
  // becomes an error reply.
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

// Returns the negative errno that sd_bus_error_setf() gives, so a handler can return it directly
// and sd-bus sends the filled-in error as the reply.
int replyError(sd_bus_error* error, const char* what, std::int32_t id) {
  return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "%s %d", what, id);
}

// After the reply has gone out there is nobody left to tell about a failure.
template <class F>
void afterReply(F&& body) noexcept {
  // An exception from an action or a hook stops here, so the handler still returns 1 and not an
  // error for a call that has been answered.
  try {
    body();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the caller already has its answer
  }
}

// The same four values for every exporter, hence no use of userdata. sd-bus has already opened the
// variant around the value, so only the bare value is appended, in the type the vtable declares.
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
  // A null list is appended as an empty array of strings.
  if (name == "IconThemePath") return sd_bus_message_append_strv(reply, nullptr);
  return sd_bus_error_setf(error, SD_BUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
}

// The item is judged as it is now, not as the host drew it: a click on an entry that has been
// disabled since does nothing. The caller must hold the item until this returns, because the
// action gets a reference to it.
void activate(const std::shared_ptr<MenuItem>& item) {
  if (!item || item->kind != MenuItem::Kind::standard || !item->enabled || !item->action) return;
  // A copy, since the action may replace the item's action while it runs.
  const auto action = item->action;
  action(*item);
}

}  // namespace

// The signatures here must match what the handlers read and append; sd-bus rejects a call whose
// arguments differ before it reaches them. In GetLayout's "(ia{sv}av)" the children are variants
// because a D-Bus signature cannot contain itself. The properties are marked constant, so hosts
// may cache them and no change signal is due.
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

// A factory, since a constructor could not return the error. Whatever fails, the half-made
// exporter is destroyed on return and nothing stays registered.
Result<std::unique_ptr<DBusMenuExporter>> DBusMenuExporter::create(sd_bus* bus,
                                                                   std::string objectPath,
                                                                   Hooks hooks) {
  if (bus == nullptr) return errnoError(-EINVAL, "exporting the menu: no bus");
  std::unique_ptr<DBusMenuExporter> exporter(
      new DBusMenuExporter(bus, std::move(objectPath), std::move(hooks)));
  if (!sd_bus_object_path_is_valid(exporter->path_.c_str())) {
    return errnoError(-EINVAL, "exporting the menu: invalid object path " + exporter->path_);
  }
  sd_bus_slot* slot = nullptr;
  // The exporter's own address becomes the userdata of every callback, so the object must stay
  // where it is while registered; it lives on the heap, and moving the unique_ptr does not move
  // it.
  const int r = sd_bus_add_object_vtable(bus, &slot, exporter->path_.c_str(), kInterface, kVtable,
                                         exporter.get());
  if (r < 0) return errnoError(r, "exporting the menu at " + exporter->path_);
  exporter->slot_.reset(slot);
  return exporter;
}

DBusMenuExporter::DBusMenuExporter(sd_bus* bus, std::string objectPath, Hooks hooks)
    : bus_(bus), path_(std::move(objectPath)), hooks_(std::move(hooks)) {
  // Without a menu this still makes the root node, so a host that asks for the layout before the
  // first setMenu() gets an empty menu and not an error.
  rebuild();
}

DBusMenuExporter::~DBusMenuExporter() {
  // The callback holds this exporter's address, and the shared menu may live on after it.
  if (menu_) menu_->itemsChanged = nullptr;
}

// Also called with the menu already shown, when its items were added or removed. The order
// matters: the old nodes are set aside before rebuild() clears nodes_, and they keep the previous
// items alive until the comparison and its signal are done.
void DBusMenuExporter::setMenu(std::shared_ptr<Menu> menu) {
  std::vector<Node> shown = std::move(nodes_);
  if (menu_ && menu_ != menu) menu_->itemsChanged = nullptr;
  menu_ = std::move(menu);
  if (menu_) menu_->itemsChanged = [this] { relayoutSoon(); };
  // This call does the work of a relayout still waiting in the loop, so that one is called off.
  if (relayout_) sd_event_source_set_enabled(relayout_.get(), SD_EVENT_OFF);
  rebuild();
  // With the same shape the host keeps its ids and its revision, and has been sent the changed
  // properties; LayoutUpdated is for a real change of structure.
  if (adoptIdsIfSameShape(shown)) return;
  if (++revision_ == 0) revision_ = 1;  // after four billion menus; 0 reads as "none" to hosts
  // A host that misses this refetches when it next opens the menu; nothing to do about it here.
  (void)sd_bus_emit_signal(bus_, path_.c_str(), kInterface, "LayoutUpdated", "ui", revision_,
                           std::int32_t{0});
}

// Items added to or removed from the shown menu come in runs (a section replaced item by item);
// the host hears of the run once, when the loop next turns.
void DBusMenuExporter::relayoutSoon() {
  // The event source is made once and armed again for later runs. Arming it while it is already
  // waiting changes nothing, which is how a run of changes becomes one relayout.
  if (relayout_) {
    (void)sd_event_source_set_enabled(relayout_.get(), SD_EVENT_ONESHOT);
    return;
  }
  // Null when the bus is not attached to an event loop.
  sd_event* loop = sd_bus_get_event(bus_);
  sd_event_source* source = nullptr;
  if (loop == nullptr || sd_event_add_defer(
                             loop, &source,
                             [](sd_event_source*, void* userdata) {
                               auto* self = static_cast<DBusMenuExporter*>(userdata);
                               self->setMenu(self->menu_);
                               return 0;
                             },
                             this) < 0) {
    // Without a loop to wait for, every change is announced as it comes.
    setMenu(menu_);
    return;
  }
  relayout_.reset(source);
  (void)sd_event_source_set_enabled(source, SD_EVENT_ONESHOT);
}

// A menu built afresh for every opening is mostly the same as the last one. Hosts that are told
// of a new layout while they show a menu build all of its entries anew (a click on one of them
// meanwhile is lost) and keep the window at its old size; so a new menu of the same shape takes
// over the ids and the revision, and only what changed is sent.
bool DBusMenuExporter::adoptIdsIfSameShape(const std::vector<Node>& shown) {
  // The comparison goes by position, and both lists were numbered breadth first, so equal child
  // indexes throughout mean equal trees. Until it has succeeded nothing is altered: on false, the
  // ids given by rebuild() stand.
  if (shown.size() != nodes_.size()) return false;
  const auto valueOf = [](const Properties& properties, std::string_view name) -> const Value* {
    for (const auto& p : properties) {
      if (p.name == name) return &p.value;
    }
    return nullptr;
  };
  // Two absent values are the same; an absent and a present one are not.
  const auto same = [](const Value* a, const Value* b) {
    return a == nullptr ? b == nullptr : b != nullptr && *a == *b;
  };
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i].children != nodes_[i].children) return false;
    // These two decide what sort of entry a host builds: a separator, a submenu or a plain item. A
    // changed label keeps the shape and goes out as a property, while an item that turned into a
    // separator needs a new layout.
    for (const char* name : {"type", "children-display"}) {
      if (!same(valueOf(shown[i].properties, name), valueOf(nodes_[i].properties, name))) {
        return false;
      }
    }
  }
  // rebuild() filled both maps with its own ids, which are now replaced by the shown ones. If
  // position 3 was shown as id 7 and the new item there got id 12, it becomes 7 again, and a click
  // on the entry still on screen reaches the new item.
  idByItem_.clear();
  indexById_.clear();
  std::vector<PropertyChange> changes;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    nodes_[i].id = shown[i].id;
    indexById_.emplace(nodes_[i].id, i);
    if (nodes_[i].item) idByItem_.emplace(nodes_[i].item.get(), nodes_[i].id);
    if (shown[i].properties != nodes_[i].properties) {
      // Pointers into both lists, good only until announce() returns.
      changes.push_back({nodes_[i].id, &shown[i].properties, &nodes_[i].properties});
    }
  }
  announce(changes);
  return true;
}

void DBusMenuExporter::rebuild() {
  // The old nodes kept every previous item alive until now, so no new item can sit at the
  // address of a different previous one: equal pointers are the same item.
  auto previous = std::move(idByItem_);
  idByItem_.clear();
  nodes_.clear();
  indexById_.clear();
  // Ids of the previous menu are not given to new items, even where their own items are gone: a
  // late click from the host must not land on something else.
  std::unordered_set<std::int32_t> previousIds;
  for (const auto& entry : previous) previousIds.insert(entry.second);

  // The root is always at index 0 with id 0 and has no MenuItem. The handlers rely on that id to
  // recognise the opening and closing of the whole menu.
  nodes_.push_back(Node{0, nullptr, {}, {}});
  indexById_.emplace(0, 0);
  // Breadth first, without recursion: each MenuItem object appears once (the first place it is
  // found), so a menu that contains itself cannot loop.
  struct Pending {
    std::size_t node;
    const Menu* menu;
    int depth;
  };
  std::vector<Pending> pending;
  if (menu_) pending.push_back({0, menu_.get(), 1});
  // Walked by index, with each entry copied, because the loop body appends to the same vector and
  // may move its storage.
  for (std::size_t p = 0; p < pending.size(); ++p) {
    const Pending here = pending[p];
    for (const auto& item : here.menu->items()) {
      if (!item || idByItem_.contains(item.get())) continue;
      std::int32_t id = 0;
      if (auto it = previous.find(item.get()); it != previous.end()) {
        id = it->second;
      } else {
        do {  // ids only wrap after two billion new items; then skip the ones still in use
          // Wraps from INT32_MAX to 1, so a new item never gets a negative id or the root's 0.
          lastId_ = lastId_ == INT32_MAX ? 1 : lastId_ + 1;
        } while (indexById_.contains(lastId_) || previousIds.contains(lastId_));
        id = lastId_;
      }
      // The index is taken from nodes_.size() before the push: with 5 nodes present the new one is
      // index 5, in the map and in its parent's children alike. The push has to stay last.
      idByItem_.emplace(item.get(), id);
      indexById_.emplace(id, nodes_.size());
      nodes_[here.node].children.push_back(nodes_.size());
      nodes_.push_back(Node{id, item, {}, {}});
      // Top-level items are at depth 1. An item at depth 15 still has its submenu queued, at depth
      // 16; an item at depth 16 appears without its children. appendLayout() counts on this limit.
      if (item->kind == MenuItem::Kind::standard && item->submenu && here.depth < kMaxMenuDepth) {
        pending.push_back({nodes_.size() - 1, item->submenu.get(), here.depth + 1});
      }
    }
  }
  // Computed now, so that calls are answered from memory (icon files are read here, not then).
  for (auto& node : nodes_) node.properties = propertiesOf(node);
}

// Without a checkable hook, an item counts as checkable only while it is on, so turning it off
// removes its toggle properties. The root's one property tells the host that it has children.
dbusmenu::Properties DBusMenuExporter::propertiesOf(const Node& node) const {
  if (!node.item) return {{"children-display", std::string("submenu")}};
  const bool checkable = hooks_.checkable ? hooks_.checkable(*node.item) : node.item->on;
  return dbusmenu::itemProperties(*node.item, checkable);
}

const DBusMenuExporter::Node* DBusMenuExporter::find(std::int32_t id) const {
  const auto it = indexById_.find(id);
  return it == indexById_.end() ? nullptr : &nodes_[it->second];
}

// For changes within items, not of the list: ids, children and revision_ stay as they are. Every
// node's properties are computed again, which reads icon files given by path again too.
void DBusMenuExporter::itemsChanged() {
  // The properties as last sent, kept until they are announced; reserved, so the pointers to
  // them stay valid.
  std::vector<Properties> before;
  before.reserve(nodes_.size());
  std::vector<PropertyChange> changes;
  for (auto& node : nodes_) {
    Properties now = propertiesOf(node);
    if (now == node.properties) continue;
    // The node gets the new properties, from which later calls are answered, and the old ones move
    // to the list for the comparison.
    before.push_back(std::exchange(node.properties, std::move(now)));
    changes.push_back({node.id, &before.back(), &node.properties});
  }
  announce(changes);
}

// Sends one signal with two arrays: properties that are new or have another value, and names that
// are gone. If an item had label "On" and enabled=false and now has only label "Off", the first
// array carries the label and the second "enabled", which the host then takes as true again.
void DBusMenuExporter::announce(const std::vector<PropertyChange>& changes) {
  if (changes.empty()) return;
  sd_bus_message* raw = nullptr;
  // The outcome is carried along in r and each later sd-bus step is skipped once it is negative. A
  // message that could not be completed is not sent.
  int r =
      sd_bus_message_new_signal(bus_, &raw, path_.c_str(), kInterface, "ItemsPropertiesUpdated");
  const sd::Message signal(raw);
  const PropertyFilter all;
  if (r >= 0) r = sd_bus_message_open_container(raw, 'a', "(ia{sv})");
  for (const auto& change : changes) {
    Properties updated;
    for (const auto& p : *change.after) {
      if (std::find(change.before->begin(), change.before->end(), p) == change.before->end()) {
        updated.push_back(p);
      }
    }
    // An item that only lost properties has no entry in this array.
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
      // Compared by name alone: a property whose value changed is still there and was sent in the
      // first array.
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

// The hook may replace the menu, and with it nodes_. A Node pointer taken before this call must
// not be used after it, so callers look ids up again.
void DBusMenuExporter::runOpening() {
  if (hooks_.opening) hooks_.opening();
}

// sd-bus calls plain functions, so this one and the six below turn userdata back into the exporter
// and pass the call to its member through sd::guarded().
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

// Writes one node and, as far as depth allows, those below it. Depth 0 stops at the node itself, 1
// adds its children, and a negative depth passes down unchanged and so takes in the whole subtree.
int DBusMenuExporter::appendLayout(sd_bus_message* m, std::size_t index, int depth,
                                   const PropertyFilter& filter) const {
  const Node& node = nodes_[index];
  TRY(sd_bus_message_open_container(m, 'r', "ia{sv}av"));
  TRY(sd_bus_message_append_basic(m, 'i', &node.id));
  TRY(appendProperties(m, node.properties, filter));
  // Opened even when no children are wanted, since the signature requires the array, if only an
  // empty one.
  TRY(sd_bus_message_open_container(m, 'a', "v"));
  if (depth != 0) {
    // Recursion is bounded by kMaxMenuDepth, which rebuild() enforces.
    const int below = depth < 0 ? depth : depth - 1;
    for (const std::size_t child : node.children) {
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
  // The arguments have to be read in the order of the signature: the two integers, then the names.
  TRY(sd_bus_message_read(m, "ii", &parent, &depth));
  TRY(readFilter(m, filter));
  const auto it = indexById_.find(parent);
  if (it == indexById_.end()) return replyError(error, "No menu item", parent);
  sd_bus_message* raw = nullptr;
  TRY(sd_bus_message_new_method_return(m, &raw));
  const sd::Message reply(raw);
  // The revision goes in the same reply as the layout it belongs to, so the host can tell whether
  // a later LayoutUpdated is news.
  TRY(sd_bus_message_append_basic(raw, 'u', &revision_));
  TRY(appendLayout(raw, it->second, depth, filter));
  // With a null bus, sd-bus sends on the one the message belongs to. The 1 returned afterwards
  // says that the call is dealt with, so sd-bus sends no reply of its own.
  TRY(sd_bus_send(nullptr, raw, nullptr));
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
  // TRY inside the lambda returns only from the lambda, so its calls below are wrapped in TRY
  // again.
  const auto append = [&](const Node& node) {
    TRY(sd_bus_message_open_container(raw, 'r', "ia{sv}"));
    TRY(sd_bus_message_append_basic(raw, 'i', &node.id));
    TRY(appendProperties(raw, node.properties, filter));
    return sd_bus_message_close_container(raw);
  };
  // No ids means every node, the root included. Unknown ids are passed over without an error,
  // since the reply has no place for them.
  if (ids.empty()) {
    for (const auto& node : nodes_) TRY(append(node));
  } else {
    // Each item once, however often a host names it.
    std::unordered_set<std::int32_t> seen;
    for (const std::int32_t id : ids) {
      const Node* node = find(id);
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
  // The item's own value comes first, and the default only if it has none; a name unknown to both
  // is an error.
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

// What is kept of an event once the message has been read past it. The type is a string of its own
// because sd-bus hands out pointers into the message.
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
  // The data may be of any type; skipping the variant needs no knowledge of what is inside. The
  // timestamp after it must be read too, though unused, because eventGroup() can leave the struct
  // only at its end.
  TRY(sd_bus_message_skip(m, "v"));
  return sd_bus_message_read_basic(m, 'u', &timestamp);
}

}  // namespace

int DBusMenuExporter::event(sd_bus_message* m, sd_bus_error* error) {
  MenuEvent e;
  TRY(readEvent(m, e));
  // Must come before the lookup below: the hook may rebuild the nodes, and a pointer found earlier
  // would then dangle.
  if (e.id == 0 && e.type == "opened") runOpening();
  const Node* node = find(e.id);
  if (node == nullptr) return replyError(error, "No menu item", e.id);
  // Held, so that an action that replaces the menu cannot free the item under itself.
  const std::shared_ptr<MenuItem> item = node->item;
  // The reply goes first: libdbusmenu hosts wait for it, and an action may take its time.
  TRY(sd_bus_reply_method_return(m, ""));
  afterReply([&] {
    // The chosen hook follows any click, even one for which activate() did nothing, such as on a
    // disabled item.
    if (e.type == "clicked") {
      activate(item);
      if (hooks_.chosen) hooks_.chosen();
    } else if (e.id == 0 && e.type == "closed" && hooks_.closed) {
      hooks_.closed();
    }
  });
  return 1;
}

// Reads the whole group first, so a malformed message fails before any hook or action has run.
// Then it sorts out unknown ids, runs the opening hook at most once, replies, and only after that
// acts on the click and the closing.
int DBusMenuExporter::eventGroup(sd_bus_message* m, sd_bus_error* error) {
  std::vector<MenuEvent> events;
  TRY(sd_bus_message_enter_container(m, 'a', "(isvu)"));
  for (;;) {
    const int r = sd_bus_message_enter_container(m, 'r', "isvu");
    TRY(r);
    // 0 is the end of the array, not an error.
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
      // An unknown id is reported once, however many events name it.
      if (reported.insert(e.id).second) idErrors.push_back(e.id);
    } else if (e.id == 0 && e.type == "opened") {
      opening = true;
    }
  }
  // As the interface says: an error only when none of the items is there.
  if (!events.empty() && std::none_of(events.begin(), events.end(),
                                      [&](const MenuEvent& e) { return find(e.id) != nullptr; })) {
    // Returned before the opening hook runs. An empty group does not come here and is answered
    // with an empty list.
    return sd_bus_error_set_const(error, SD_BUS_ERROR_INVALID_ARGS, "No such menu items");
  }
  if (opening) runOpening();
  // The item as it is now (ids survive a new menu when the items do); held through the action
  // for the same reason as in event(). A person chooses one item from an open menu, and the
  // menu closes: a group holds at most one real click. Further clicks in it are ignored, so
  // that no peer can make one call cost a thousand actions.
  std::shared_ptr<MenuItem> target;
  bool closed = false;
  for (const auto& e : events) {
    // Looked up again, since the opening hook may have replaced the nodes after the first check;
    // an id that vanished meanwhile is dropped.
    const Node* node = find(e.id);
    if (node == nullptr) continue;
    // The first click on an item wins. For clicks on 5 and 7 and "closed" on 0, item 5 is
    // activated, then the chosen hook runs, then the closed one. A click on the root finds no
    // item, so it does not use up the one click.
    if (e.type == "clicked" && !target) target = node->item;
    if (e.id == 0 && e.type == "closed") closed = true;
  }
  sd_bus_message* raw = nullptr;
  TRY(sd_bus_message_new_method_return(m, &raw));
  const sd::Message reply(raw);
  // sd-bus takes the length in bytes: 2 ids are 8.
  TRY(sd_bus_message_append_array(raw, 'i', idErrors.data(),
                                  idErrors.size() * sizeof(std::int32_t)));
  TRY(sd_bus_send(nullptr, raw, nullptr));
  afterReply([&] {
    if (target) {
      activate(target);
      if (hooks_.chosen) hooks_.chosen();
    }
    if (closed && hooks_.closed) hooks_.closed();
  });
  return 1;
}

// Only the root runs the opening hook; a known submenu is answered with false.
int DBusMenuExporter::aboutToShow(sd_bus_message* m, sd_bus_error* error) {
  std::int32_t id = 0;
  TRY(sd_bus_message_read_basic(m, 'i', &id));
  bool needUpdate = false;
  if (id == 0) {
    const std::uint32_t before = revision_;
    runOpening();
    // True only if the hook led to a new layout during this call. A menu of the same shape keeps
    // the revision, and its changes have already gone out as ItemsPropertiesUpdated, so the host
    // need not fetch anything.
    needUpdate = revision_ != before;
  } else if (find(id) == nullptr) {
    return replyError(error, "No menu item", id);
  }
  // A 'b' is read from the variable arguments as an int.
  return sd_bus_reply_method_return(m, "b", static_cast<int>(needUpdate));
}

int DBusMenuExporter::aboutToShowGroup(sd_bus_message* m) {
  std::vector<std::int32_t> ids;
  TRY(readIds(m, ids));
  std::vector<std::int32_t> idErrors;
  std::unordered_set<std::int32_t> reported;
  bool root = false;
  // The root is only noted here, so the hook runs once even if 0 is listed several times. Unknown
  // ids are collected as in eventGroup(), but a group made up only of them still gets a normal
  // reply.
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
    // 0 is the only id that can be listed, as the revision covers the menu as a whole.
    if (revision_ != before) updatesNeeded.push_back(0);
  }
  sd_bus_message* raw = nullptr;
  TRY(sd_bus_message_new_method_return(m, &raw));
  const sd::Message reply(raw);
  TRY(sd_bus_message_append_array(raw, 'i', updatesNeeded.data(),
                                  updatesNeeded.size() * sizeof(std::int32_t)));
  // Second in the reply, as the vtable declares: both arrays are "ai", so sd-bus would not notice
  // if they were swapped.
  TRY(sd_bus_message_append_array(raw, 'i', idErrors.data(),
                                  idErrors.size() * sizeof(std::int32_t)));
  TRY(sd_bus_send(nullptr, raw, nullptr));
  return 1;
}

}  // namespace tarnwick
