// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tests/support/tray_host.hpp"

#include <systemd/sd-bus.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string_view>

#include "platform/bus/sd_bus.hpp"
#include "platform/tests/support/bus_loop.hpp"

namespace tarnwick::testing {
namespace {

using sd::Message;

// sd-bus calls return a negative errno on failure and zero or more otherwise, so a -2 throws with
// `what` and the text for ENOENT, while a 0, such as "nothing there", passes.
void check(int r, const std::string& what) {
  if (r < 0) throw std::runtime_error(what + ": " + std::string(strerror(-r)));
}

// sd_bus_call takes microseconds, so this is five seconds.
constexpr std::uint64_t kCallTimeout = 5'000'000;

std::string readVariant(sd_bus_message* m);

// Turns the value at the read position into text and moves past it, calling itself for array
// elements and structure fields. `type` and `contents` must come from a peek at that same
// position, since they are used to open the container.
std::string readValue(sd_bus_message* m, char type, const char* contents) {
  switch (type) {
    case 's':
    case 'o': {
      // The pointer read here belongs to the message; returning it as a std::string makes a copy
      // that outlives the message.
      const char* text = nullptr;
      check(sd_bus_message_read_basic(m, type, &text), "read text");
      return text;
    }
    case 'b': {
      // sd-bus stores a boolean as an int, so reading into a C++ bool would write past it.
      int value = 0;
      check(sd_bus_message_read_basic(m, 'b', &value), "read boolean");
      return value ? "true" : "false";
    }
    case 'i': {
      std::int32_t value = 0;
      check(sd_bus_message_read_basic(m, 'i', &value), "read integer");
      return std::to_string(value);
    }
    case 'a': {
      // Byte arrays, such as icon pixels, are taken in one step and shown by length alone: 1936
      // bytes read as "<1936 bytes>".
      if (std::string_view(contents) == "y") {
        const void* data = nullptr;
        std::size_t size = 0;
        check(sd_bus_message_read_array(m, 'y', &data, &size), "read bytes");
        return "<" + std::to_string(size) + " bytes>";
      }
      // Arrays of arrays of strings are shortcuts: "Control+q".
      std::string text;
      check(sd_bus_message_enter_container(m, 'a', contents), "enter array");
      while (sd_bus_message_at_end(m, false) == 0) {
        char inner = 0;
        const char* innerContents = nullptr;
        check(sd_bus_message_peek_type(m, &inner, &innerContents), "peek");
        if (!text.empty()) text += ",";
        // Nested arrays use the same comma as the outer one, so [["Control","q"]] reads as
        // "Control,q".
        text += readValue(m, inner, innerContents);
      }
      check(sd_bus_message_exit_container(m), "exit array");
      return text;
    }
    case 'r': {
      // Structures read as their fields in brackets: a tooltip is "(,,Tarnwick,text)".
      std::string text = "(";
      check(sd_bus_message_enter_container(m, 'r', contents), "enter structure");
      // A flag decides on the comma, not whether the text is empty, so empty fields keep their
      // places: two empty strings and "a" give "(,,a)".
      bool first = true;
      while (sd_bus_message_at_end(m, false) == 0) {
        char inner = 0;
        const char* innerContents = nullptr;
        check(sd_bus_message_peek_type(m, &inner, &innerContents), "peek");
        if (!first) text += ",";
        first = false;
        text += readValue(m, inner, innerContents);
      }
      check(sd_bus_message_exit_container(m), "exit structure");
      return text + ")";
    }
    default:
      // A null signature skips exactly one complete element, which keeps the read position right
      // for what follows. Unsigned integers, doubles and nested variants all end up here as "?".
      check(sd_bus_message_skip(m, nullptr), "skip");
      return "?";
  }
}

// Opens the variant, reads the one value inside through readValue and closes it again, so the
// caller can go straight on to the next element.
std::string readVariant(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  check(sd_bus_message_peek_type(m, &type, &contents), "peek variant");
  check(sd_bus_message_enter_container(m, 'v', contents), "enter variant");
  char inner = 0;
  const char* innerContents = nullptr;
  check(sd_bus_message_peek_type(m, &inner, &innerContents), "peek value");
  std::string value = readValue(m, inner, innerContents);
  check(sd_bus_message_exit_container(m), "exit variant");
  return value;
}

// Reads one menu entry of type (ia{sv}av): id, properties, then children. The reads must follow
// that order, as the message can only be walked forward.
TrayHost::Node readNode(sd_bus_message* m) {
  TrayHost::Node node;
  check(sd_bus_message_enter_container(m, 'r', "ia{sv}av"), "enter node");
  check(sd_bus_message_read(m, "i", &node.id), "read id");
  check(sd_bus_message_enter_container(m, 'a', "{sv}"), "enter properties");
  // Entering returns 0 once no entry is left, which ends the loop. A read error ends it too, and
  // then shows up in the exit below, which fails while entries remain unread.
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    check(sd_bus_message_read(m, "s", &key), "read key");
    std::string name = key;
    node.properties[name] = readVariant(m);
    check(sd_bus_message_exit_container(m), "exit entry");
  }
  check(sd_bus_message_exit_container(m), "exit properties");
  check(sd_bus_message_enter_container(m, 'a', "v"), "enter children");
  // Each child is a whole node wrapped in a variant, so the function calls itself with the read
  // position inside that variant. A leaf has an empty array and ends the recursion.
  while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
    node.children.push_back(readNode(m));
    check(sd_bus_message_exit_container(m), "exit child");
  }
  check(sd_bus_message_exit_container(m), "exit children");
  check(sd_bus_message_exit_container(m), "exit node");
  return node;
}

}  // namespace

// The state behind the host, handed to the sd-bus callbacks as their userdata. It lives on the
// heap, so its address holds as long as the slots do. The slots are declared after the connection
// and are therefore destroyed before it.
struct TrayHost::Impl {
  sd::Bus bus;
  sd::Slot object;
  Behaviour behaviour;
  int hostReads = 0;
  std::string item;  // the bus name the item registered with
  // Empty until waitForItem() or useItem() has asked the item for it; the menu calls need it.
  std::string menuPath;
  // Counts each call, including those left unanswered or refused on purpose.
  int registrationCalls = 0;
  // Keyed by signal name, and for PropertiesChanged also by "PropertiesChanged " and the
  // property's name.
  std::map<std::string, int> signalCounts;
  std::uint32_t lastRevision = 0;
  sd::Slot itemSignals;
  sd::Slot menuSignals;
  sd::Slot propertySignals;

  // Shared by the three signal matches. A PropertiesChanged that carries IconName and Status adds
  // one each to "PropertiesChanged", "PropertiesChanged IconName" and "PropertiesChanged Status".
  // Names in the signal's list of invalidated properties, which carry no value, are not counted.
  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    const std::string member = sd_bus_message_get_member(m);
    ++self->signalCounts[member];
    // The revision is the signal's first argument; if it cannot be read, the former one stays.
    if (member == "LayoutUpdated") (void)sd_bus_message_read_basic(m, 'u', &self->lastRevision);
    // Counted by each property it names as well: "PropertiesChanged IconName".
    const char* interface = nullptr;
    if (member == "PropertiesChanged" && sd_bus_message_read_basic(m, 's', &interface) > 0 &&
        sd_bus_message_enter_container(m, 'a', "{sv}") > 0) {
      while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* name = nullptr;
        // The value must be skipped even though it is not used, because an entry can only be left
        // once it has been read to its end.
        if (sd_bus_message_read_basic(m, 's', &name) <= 0 || sd_bus_message_skip(m, "v") < 0) break;
        ++self->signalCounts[member + " " + name];
        if (sd_bus_message_exit_container(m) < 0) break;
      }
    }
    return 0;
  }

  // Ignoring comes before failing, and each uses up its own counter. With one of each set, the
  // first call gets no reply, the second an error, and the third registers the item.
  static int onRegisterItem(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    ++self->registrationCalls;
    if (self->behaviour.ignoreRegistrations > 0) {
      --self->behaviour.ignoreRegistrations;
      // A positive return tells sd-bus that the call is dealt with, so it sends no error of its
      // own and the caller runs into its timeout.
      return 1;  // no reply at all
    }
    if (self->behaviour.failRegistrations > 0) {
      --self->behaviour.failRegistrations;
      return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_FAILED, "not ready");
    }
    // Only one item is kept: a later registration replaces the earlier one.
    const char* service = nullptr;
    if (int r = sd_bus_message_read(call, "s", &service); r < 0) return r;
    // An item may name itself by path, as the caller's unique name then counts.
    self->item = service[0] == '/' ? sd_bus_message_get_sender(call) : service;
    return sd_bus_reply_method_return(call, "");
  }
  // Accepted without being recorded; whether a host counts as present depends on
  // behaviour.hostRegistered alone.
  static int onRegisterHost(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "");
  }
  // One getter for the three properties of the vtable. Each branch must append exactly the type
  // declared there; the last one answers ProtocolVersion.
  static int onProperty(sd_bus*, const char*, const char*, const char* property,
                        sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    const std::string_view name = property;
    if (name == "RegisteredStatusNotifierItems") {
      // For an array the number after the signature is the element count, so this appends an empty
      // list.
      if (self->item.empty()) return sd_bus_message_append(reply, "as", 0);
      return sd_bus_message_append(reply, "as", 1, self->item.c_str());
    }
    if (name == "IsStatusNotifierHostRegistered") {
      ++self->hostReads;
      return sd_bus_message_append(reply, "b", self->behaviour.hostRegistered ? 1 : 0);
    }
    return sd_bus_message_append(reply, "i", 0);
  }

  // Calls the current item and blocks until it replies or the timeout passes. Signals and calls
  // that arrive meanwhile are queued, not handled, so an item that itself waits for the watcher at
  // this moment gets no answer until the bus is served again.
  Message call(const char* path, const char* interface, const char* member,
               const std::function<int(sd_bus_message*)>& append = {}) {
    sd_bus_message* raw = nullptr;
    check(sd_bus_message_new_method_call(bus.get(), &raw, item.c_str(), path, interface, member),
          member);
    // Takes ownership at once, so the message is freed when appending or calling throws.
    Message message(raw);
    if (append) check(append(raw), member);
    sd::BusError error;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call(bus.get(), raw, kCallTimeout, &error, &reply);
    if (r < 0) {
      // The D-Bus error name is preferred to the errno text, so a failing test shows which error
      // the item sent.
      throw std::runtime_error(std::string(member) + ": " +
                               (error.name ? error.name : strerror(-r)));
    }
    return Message(reply);
  }
};

namespace {

// The zero offsets make sd-bus pass the Impl pointer to the property getter unchanged. The table
// is static because sd-bus keeps using it while the object is exported.
const sd_bus_vtable kWatcherVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", &TrayHost::Impl::onRegisterItem,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", &TrayHost::Impl::onRegisterHost,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", &TrayHost::Impl::onProperty, 0, 0),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", &TrayHost::Impl::onProperty, 0, 0),
    SD_BUS_PROPERTY("ProtocolVersion", "i", &TrayHost::Impl::onProperty, 0, 0),
    SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
    SD_BUS_VTABLE_END};

}  // namespace

TrayHost::TrayHost(const std::string& address, Behaviour behaviour)
    : impl_(std::make_unique<Impl>()) {
  // A copy, so counting down the ignored and failed registrations does not touch the caller's
  // value.
  impl_->behaviour = behaviour;
  impl_->bus = connectBus(address);
  sd_bus* raw = impl_->bus.get();
  sd_bus_slot* slot = nullptr;
  // The object and the signal matches are set up before the name is requested below: a program
  // that reacts to the name appearing finds a working watcher, and its first signals are counted.
  check(sd_bus_add_object_vtable(raw, &slot, "/StatusNotifierWatcher",
                                 "org.kde.StatusNotifierWatcher", kWatcherVtable, impl_.get()),
        "export watcher");
  impl_->object.reset(slot);
  // What items and menus announce, whoever sends it: in these tests only the program does.
  for (auto [interface, into] : {std::pair{"org.kde.StatusNotifierItem", &impl_->itemSignals},
                                 std::pair{"com.canonical.dbusmenu", &impl_->menuSignals}}) {
    slot = nullptr;
    check(sd_bus_match_signal(raw, &slot, nullptr, nullptr, interface, nullptr, &Impl::onSignal,
                              impl_.get()),
          "watch signals");
    into->reset(slot);
  }
  // And the item's PropertiesChanged, which newer hosts follow instead of the New* signals.
  slot = nullptr;
  // Any sender will do, but only this path, since many objects send PropertiesChanged.
  check(sd_bus_match_signal(raw, &slot, nullptr, "/StatusNotifierItem",
                            "org.freedesktop.DBus.Properties", "PropertiesChanged", &Impl::onSignal,
                            impl_.get()),
        "watch the item's properties");
  impl_->propertySignals.reset(slot);
  // Without the name the host still exists and can reach an item through useItem(), but programs
  // find no watcher to register with.
  if (behaviour.watcher) {
    // With no flags the request fails, and the constructor throws, if another connection already
    // owns the name.
    check(sd_bus_request_name(raw, "org.kde.StatusNotifierWatcher", 0), "watcher name");
  }
}

// The loop may live longer than this object, so the connection is taken off it first. The result
// is ignored because attach() may never have been called.
TrayHost::~TrayHost() {
  if (impl_ && impl_->bus) (void)sd_bus_detach_event(impl_->bus.get());
}

// Lets a test that runs its own event loop have the watcher answer from there, not just inside the
// waits below.
void TrayHost::attach(sd_event* loop) {
  check(sd_bus_attach_event(impl_->bus.get(), loop, 0), "attaching the tray to the loop");
}

bool TrayHost::waitForItem(std::chrono::milliseconds deadline) {
  if (!serveUntil(
          impl_->bus.get(), [this] { return !impl_->item.empty(); }, deadline)) {
    return false;
  }
  // Asked here and not in onRegisterItem, where a blocking call would hold back the reply the item
  // is waiting for. Throws if the item does not give the property.
  impl_->menuPath = itemProperty("Menu");
  return true;
}

// Takes a signal name such as "NewIcon", or "PropertiesChanged IconName" for one property. It
// handles waiting messages first, registrations included, so it can change more than the counts.
int TrayHost::signalCount(const std::string& member) {
  // Signals that came while waiting for a reply are only queued; they count from here.
  while (sd_bus_process(impl_->bus.get(), nullptr) > 0) {
  }
  const auto it = impl_->signalCounts.find(member);
  return it == impl_->signalCounts.end() ? 0 : it->second;
}

// Unlike signalCount(), this does not handle queued messages first, so it gives the revision of
// the last LayoutUpdated already processed, or 0 before any.
std::uint32_t TrayHost::lastRevision() const { return impl_->lastRevision; }

// `count` is a total since the host was created. To wait for one more signal, pass
// signalCount(member) + 1 as taken before the action.
bool TrayHost::waitForSignals(const std::string& member, int count,
                              std::chrono::milliseconds deadline) {
  return serveUntil(
      impl_->bus.get(), [&] { return signalCount(member) >= count; }, deadline);
}

// Also a total, with ignored and refused calls included: with one registration ignored, waiting
// for 2 shows that the program tried again.
bool TrayHost::waitForRegistrationCalls(int count, std::chrono::milliseconds deadline) {
  return serveUntil(
      impl_->bus.get(), [&] { return impl_->registrationCalls >= count; }, deadline);
}

const std::string& TrayHost::itemService() const { return impl_->item; }

void TrayHost::useItem(const std::string& service) {
  impl_->item = service;
  // Cleared before asking, so a failure cannot leave the previous item's menu path in use.
  impl_->menuPath.clear();
  if (service.empty()) return;
  try {
    impl_->menuPath = itemProperty("Menu");
  } catch (const std::runtime_error&) {
    // Not on the bus (yet): its properties are asked when wanted, its menu not at all.
  }
}

// Gives the text form made by readValue, so a boolean compares as "true" or "false". Throws if the
// item is gone or refuses.
std::string TrayHost::itemProperty(const std::string& name) {
  auto reply = impl_->call(
      "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get", [&name](sd_bus_message* m) {
        return sd_bus_message_append(m, "ss", "org.kde.StatusNotifierItem", name.c_str());
      });
  return readVariant(reply.get());
}

std::vector<std::string> TrayHost::iconPixmapSizes() {
  auto reply = impl_->call(
      "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get", [](sd_bus_message* m) {
        return sd_bus_message_append(m, "ss", "org.kde.StatusNotifierItem", "IconPixmap");
      });
  sd_bus_message* m = reply.get();
  std::vector<std::string> sizes;
  check(sd_bus_message_enter_container(m, 'v', "a(iiay)"), "enter variant");
  check(sd_bus_message_enter_container(m, 'a', "(iiay)"), "enter pixmaps");
  while (sd_bus_message_enter_container(m, 'r', "iiay") > 0) {
    std::int32_t width = 0, height = 0;
    const void* data = nullptr;
    std::size_t size = 0;
    check(sd_bus_message_read(m, "ii", &width, &height), "read size");
    check(sd_bus_message_read_array(m, 'y', &data, &size), "read pixels");
    // Four bytes per pixel: a 22x22 icon must bring 1936 bytes.
    if (size != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
      throw std::runtime_error("a pixmap of the wrong size");
    }
    sizes.push_back(std::to_string(width) + "x" + std::to_string(height));
    check(sd_bus_message_exit_container(m), "exit pixmap");
  }
  // The array and variant are left open because the reply is dropped here. An item without pixmaps
  // gives an empty list.
  return sizes;
}

// Returns only after the item has replied, so an activate() that follows finds the token already
// delivered.
void TrayHost::provideActivationToken(const std::string& token) {
  impl_->call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "ProvideXdgActivationToken",
              [&token](sd_bus_message* m) { return sd_bus_message_append(m, "s", token.c_str()); });
}

int TrayHost::hostReads() const { return impl_->hostReads; }

// Changes what onProperty answers and announces it, so whoever reads the property after the signal
// gets the new value. The signal carries no arguments; its name tells which way it went.
void TrayHost::setHostRegistered(bool registered) {
  impl_->behaviour.hostRegistered = registered;
  check(
      sd_bus_emit_signal(
          impl_->bus.get(), "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
          registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr),
      "announcing the host");
  (void)sd_bus_flush(impl_->bus.get());
}

// Like the other item calls, this waits for the reply and throws on an error. The two zeros are
// the screen position.
void TrayHost::activate() {
  impl_->call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
              [](sd_bus_message* m) { return sd_bus_message_append(m, "ii", 0, 0); });
}

void TrayHost::contextMenu() {
  impl_->call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu",
              [](sd_bus_message* m) { return sd_bus_message_append(m, "ii", 0, 0); });
}

void TrayHost::secondaryActivate() {
  impl_->call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "SecondaryActivate",
              [](sd_bus_message* m) { return sd_bus_message_append(m, "ii", 0, 0); });
}

void TrayHost::scroll(int delta, const char* orientation) {
  impl_->call(
      "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Scroll",
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "is", delta, orientation); });
}

// Asks about entry 0, the root of the menu. The menu path must be known by now; an empty one is
// not a valid object path and makes the call throw.
bool TrayHost::aboutToShow() {
  auto reply = impl_->call(impl_->menuPath.c_str(), "com.canonical.dbusmenu", "AboutToShow",
                           [](sd_bus_message* m) { return sd_bus_message_append(m, "i", 0); });
  int needUpdate = 0;
  check(sd_bus_message_read(reply.get(), "b", &needUpdate), "read AboutToShow");
  return needUpdate != 0;
}

// Starts at the root with depth -1, meaning the whole tree, and an empty list of names, meaning
// all properties.
TrayHost::Node TrayHost::layout() {
  auto reply =
      impl_->call(impl_->menuPath.c_str(), "com.canonical.dbusmenu", "GetLayout",
                  [](sd_bus_message* m) { return sd_bus_message_append(m, "iias", 0, -1, 0); });
  std::uint32_t revision = 0;
  // Read only to get to the node behind it; lastRevision() keeps following the signals alone.
  check(sd_bus_message_read(reply.get(), "u", &revision), "read revision");
  return readNode(reply.get());
}

void TrayHost::event(int id, const std::string& type) {
  impl_->call(impl_->menuPath.c_str(), "com.canonical.dbusmenu", "Event",
              [id, &type](sd_bus_message* m) {
                // A variant takes its own signature before its value, so "s" and "" fill the `v`
                // with an empty string; the last 0 is the timestamp.
                return sd_bus_message_append(m, "isvu", id, type.c_str(), "s", "", 0U);
              });
}

// Searches depth first and returns the first match, so of two equal labels the one higher up in
// the menu wins. The root's own label is not compared. The result points into `root`, so keep the
// tree in a variable while using it.
const TrayHost::Node* findLabel(const TrayHost::Node& root, const std::string& label) {
  for (const auto& child : root.children) {
    std::string shown;
    const std::string raw = child.property("label");
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // A doubled underscore stands for one literal underscore: "a__b" is compared as "a_b". A
      // single one is kept as it is.
      if (raw[i] == '_' && i + 1 < raw.size() && raw[i + 1] == '_') ++i;
      shown += raw[i];
    }
    if (shown == label) return &child;
    // An entry's submenu is searched before its next sibling.
    if (const TrayHost::Node* found = findLabel(child, label)) return found;
  }
  return nullptr;
}

}  // namespace tarnwick::testing
