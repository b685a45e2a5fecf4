/*
 * Queries a desktop session manager and a tray item's menu over D-Bus with blocking sd-bus calls,
 * and takes inhibitions from a separate connection. Method calls go through one helper that turns
 * failures into exceptions, and menu replies are decoded into a tree that the label and click
 * functions search. Signals that arrive meanwhile sit in the connection's queue until waitFor()
 * processes them, which is when the announcement count and time change. followMenu() has to
 * succeed before the menu functions are used, because it stores the service and path they call.
 */
#include "platform/tests/support/session_manager_probe.hpp"

#include <systemd/sd-bus.h>

#include <cstdarg>
#include <cstring>
#include <stdexcept>

#include "platform/bus/sd_bus.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kService = "org.gnome.SessionManager";
constexpr const char* kPath = "/org/gnome/SessionManager";
constexpr const char* kInterface = "org.gnome.SessionManager";
constexpr const char* kInhibitor = "org.gnome.SessionManager.Inhibitor";
constexpr const char* kMenu = "com.canonical.dbusmenu";
// In microseconds, so 5 seconds. It is also set as the connection's default because the property
// reads take no timeout argument of their own.
constexpr std::uint64_t kCallTimeout = 5'000'000;

// sd-bus reports failure as a negative errno value, so -r is what strerror() expects. Zero and
// positive results pass, which lets callers check functions that return a count or a flag.
void check(int r, const std::string& what) {
  if (r < 0) throw std::runtime_error(what + ": " + std::string(strerror(-r)));
}

// The raw pointer is owned from the moment it exists, so a throw from a later step releases it.
// Address, client mode and timeout are set before the start. sd_bus_start() does not wait for the
// handshake to finish; the first blocking call does.
sd::Bus connect(const std::string& address) {
  sd_bus* raw = nullptr;
  check(sd_bus_new(&raw), "new bus");
  sd::Bus bus(raw);
  check(sd_bus_set_address(raw, address.c_str()), "bus address");
  check(sd_bus_set_bus_client(raw, 1), "bus client");
  check(sd_bus_set_method_call_timeout(raw, kCallTimeout), "call timeout");
  check(sd_bus_start(raw), "connect to " + address);
  return bus;
}

// Calls and returns the reply; throws with the error's name and message.
sd::Message call(sd_bus* bus, const std::string& destination, const std::string& path,
                 const char* interface, const char* member, const char* types = nullptr, ...) {
  sd_bus_message* raw = nullptr;
  check(sd_bus_message_new_method_call(bus, &raw, destination.c_str(), path.c_str(), interface,
                                       member),
        member);
  sd::Message message(raw);
  // The variadic arguments must match `types` exactly, since nothing converts them: "u" needs a
  // 32-bit unsigned and "s" a C string, not a std::string. va_end() comes before check() because
  // check() may throw.
  if (types != nullptr) {
    va_list arguments;
    va_start(arguments, types);
    const int r = sd_bus_message_appendv(raw, types, arguments);
    va_end(arguments);
    check(r, member);
  }
  sd::BusError error;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call(bus, raw, kCallTimeout, &error, &reply);
  // A D-Bus error fills in error.name, and possibly a message. When no name is set, the errno text
  // stands in.
  if (r < 0) {
    throw std::runtime_error(std::string(member) + " at " + destination + ": " +
                             (error.name != nullptr ? std::string(error.name) + " " +
                                                          (error.message ? error.message : "")
                                                    : strerror(-r)));
  }
  return sd::Message(reply);
}

// One node of the menu tree. Properties the menu leaves out stay empty, so an ordinary entry may
// well have no type.
struct MenuEntry {
  std::int32_t id = 0;
  std::string label;
  std::string type;
  std::vector<MenuEntry> children;
};

// Reads a variant that must hold a string; another content type throws. The pointer sd-bus hands
// out belongs to the message, so the text is returned as a copy.
std::string readText(sd_bus_message* m) {
  const char* text = nullptr;
  check(sd_bus_message_enter_container(m, 'v', "s"), "enter text");
  check(sd_bus_message_read_basic(m, 's', &text), "read text");
  check(sd_bus_message_exit_container(m), "exit text");
  return text;
}

// Reads one (ia{sv}av) structure at the message's cursor and leaves the cursor just after it,
// which is what lets it call itself for the children. Fields have to be read in wire order: id,
// properties, children.
MenuEntry readEntry(sd_bus_message* m) {
  MenuEntry entry;
  check(sd_bus_message_enter_container(m, 'r', "ia{sv}av"), "enter entry");
  check(sd_bus_message_read_basic(m, 'i', &entry.id), "read id");
  check(sd_bus_message_enter_container(m, 'a', "{sv}"), "enter properties");
  // Entering a container gives 0 at the end of the array, which ends the loop.
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    check(sd_bus_message_read_basic(m, 's', &key), "read key");
    const std::string name = key;
    if (name == "label") {
      entry.label = readText(m);
    } else if (name == "type") {
      entry.type = readText(m);
    } else {
      // The value has to be consumed even when it is not wanted: sd-bus refuses to leave a
      // container that still has unread content.
      check(sd_bus_message_skip(m, "v"), "skip property");
    }
    check(sd_bus_message_exit_container(m), "exit property");
  }
  check(sd_bus_message_exit_container(m), "exit properties");
  check(sd_bus_message_enter_container(m, 'a', "v"), "enter children");
  while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
    entry.children.push_back(readEntry(m));
    check(sd_bus_message_exit_container(m), "exit child");
  }
  check(sd_bus_message_exit_container(m), "exit children");
  check(sd_bus_message_exit_container(m), "exit entry");
  return entry;
}

// The label without its mnemonic marks: "_Quit" is "Quit", "__" is "_".
std::string plain(const std::string& label) {
  std::string text;
  for (std::size_t i = 0; i < label.size(); ++i) {
    // Steps over the mark and lets the next line copy what follows it, so in "__" the second
    // underscore is kept. A lone underscore at the very end has nothing to mark and stays.
    if (label[i] == '_' && i + 1 < label.size()) ++i;
    text += label[i];
  }
  return text;
}

// Searches depth first, so a match inside an earlier entry's submenu wins over a later top-level
// one. The root's own label is not compared. The result points into `root`, which must outlive it.
const MenuEntry* findEntry(const MenuEntry& root, const std::string& label) {
  for (const MenuEntry& child : root.children) {
    if (plain(child.label) == label) return &child;
    if (const MenuEntry* found = findEntry(child, label)) return found;
  }
  return nullptr;
}

}  // namespace

// Kept on the heap so that its address, given to sd-bus as callback data, stays fixed. `bus` is
// declared first and therefore destroyed last, after the slots that belong to it.
struct SessionManagerProbe::Impl {
  sd::Bus bus;
  std::vector<sd::Slot> matches;
  sd::Slot menuMatch;
  std::string menuService;
  std::string menuPath;
  std::optional<Clock::time_point> lastAnnouncement;
  int announcements = 0;

  // Runs while the bus is being processed, so the time recorded is that of handling, not of
  // sending. Returning 0 lets other matches see the same message.
  static int onAnnouncement(sd_bus_message* /*m*/, void* userdata, sd_bus_error* /*error*/) {
    auto* self = static_cast<Impl*>(userdata);
    self->lastAnnouncement = Clock::now();
    ++self->announcements;
    return 0;
  }

  MenuEntry layout() {
    if (menuService.empty()) throw std::logic_error("no menu followed");
    // Asks for the root (0), to unlimited depth (-1). The last 0 is the length of the "as" array:
    // an empty list of property names requests all properties.
    auto reply = call(bus.get(), menuService, menuPath, kMenu, "GetLayout", "iias", 0, -1, 0);
    std::uint32_t revision = 0;
    // The revision is not used, but reading it moves the cursor on to the layout structure.
    check(sd_bus_message_read_basic(reply.get(), 'u', &revision), "read revision");
    return readEntry(reply.get());
  }
};

SessionManagerProbe::SessionManagerProbe(const std::string& address)
    : impl_(std::make_unique<Impl>()) {
  impl_->bus = connect(address);
  sd_bus* bus = impl_->bus.get();
  for (const char* member : {"InhibitorAdded", "InhibitorRemoved"}) {
    sd_bus_slot* slot = nullptr;
    // Synchronous, so that nothing announced after the constructor goes unseen.
    check(sd_bus_match_signal(bus, &slot, kService, kPath, kInterface, member,
                              &Impl::onAnnouncement, impl_.get()),
          member);
    impl_->matches.emplace_back(slot);
  }
  // This match has no callback: it exists so that the signal is delivered and wakes waitFor(). It
  // does not count as an announcement.
  sd_bus_slot* slot = nullptr;
  check(sd_bus_match_signal(bus, &slot, kService, kPath, "org.freedesktop.DBus.Properties",
                            "PropertiesChanged", nullptr, nullptr),
        "PropertiesChanged");
  impl_->matches.emplace_back(slot);
}

SessionManagerProbe::~SessionManagerProbe() = default;

bool SessionManagerProbe::isInhibited(std::uint32_t flags) {
  auto reply = call(impl_->bus.get(), kService, kPath, kInterface, "IsInhibited", "u", flags);
  // sd-bus writes a D-Bus boolean as an int, so a C++ bool would be too small here.
  int inhibited = 0;
  check(sd_bus_message_read_basic(reply.get(), 'b', &inhibited), "read IsInhibited");
  return inhibited != 0;
}

std::optional<std::uint32_t> SessionManagerProbe::inhibitedActions() {
  sd::BusError error;
  std::uint32_t actions = 0;
  if (sd_bus_get_property_trivial(impl_->bus.get(), kService, kPath, kInterface, "InhibitedActions",
                                  &error, 'u', &actions) < 0) {
    return std::nullopt;
  }
  return actions;
}

std::vector<SessionInhibitor> SessionManagerProbe::inhibitors() {
  auto reply = call(impl_->bus.get(), kService, kPath, kInterface, "GetInhibitors");
  // The paths are copied out first, and each object is then asked with three further calls. An
  // inhibitor for which one of these fails is left out whole, not returned half filled.
  std::vector<std::string> paths;
  check(sd_bus_message_enter_container(reply.get(), 'a', "o"), "read GetInhibitors");
  const char* path = nullptr;
  while (sd_bus_message_read_basic(reply.get(), 'o', &path) > 0) paths.emplace_back(path);
  std::vector<SessionInhibitor> found;
  for (const std::string& object : paths) {
    SessionInhibitor inhibitor{object, {}, {}, 0};
    try {
      const char* text = nullptr;
      auto appId = call(impl_->bus.get(), kService, object, kInhibitor, "GetAppId");
      check(sd_bus_message_read_basic(appId.get(), 's', &text), "read GetAppId");
      inhibitor.appId = text;
      auto reason = call(impl_->bus.get(), kService, object, kInhibitor, "GetReason");
      check(sd_bus_message_read_basic(reason.get(), 's', &text), "read GetReason");
      inhibitor.reason = text;
      auto flags = call(impl_->bus.get(), kService, object, kInhibitor, "GetFlags");
      check(sd_bus_message_read_basic(flags.get(), 'u', &inhibitor.flags), "read GetFlags");
    } catch (const std::runtime_error&) {
      continue;  // gone between the list and the reading
    }
    found.push_back(std::move(inhibitor));
  }
  return found;
}

std::vector<SessionInhibitor> SessionManagerProbe::inhibitorsOf(const std::string& appId) {
  std::vector<SessionInhibitor> all = inhibitors();
  std::erase_if(all, [&](const SessionInhibitor& i) { return i.appId != appId; });
  return all;
}

// The new match is in place before reset() lets go of the one for a menu followed earlier. With no
// member named, it takes every signal of the menu interface from that service and path.
void SessionManagerProbe::followMenu(const std::string& service) {
  sd::BusError error;
  sd_bus_message* raw = nullptr;
  check(sd_bus_get_property(impl_->bus.get(), service.c_str(), "/StatusNotifierItem",
                            "org.kde.StatusNotifierItem", "Menu", &error, &raw, "o"),
        "the item's Menu");
  const sd::Message reply(raw);
  const char* path = nullptr;
  check(sd_bus_message_read(raw, "o", &path), "read the item's Menu");
  impl_->menuPath = path;
  impl_->menuService = service;
  sd_bus_slot* slot = nullptr;
  check(sd_bus_match_signal(impl_->bus.get(), &slot, service.c_str(), impl_->menuPath.c_str(),
                            kMenu, nullptr, nullptr, nullptr),
        "the menu's signals");
  impl_->menuMatch.reset(slot);
}

std::string SessionManagerProbe::menuLabels() {
  std::string text;
  // An entry "_Open", a separator and "_Quit" give "Open|---|Quit|".
  for (const MenuEntry& entry : impl_->layout().children) {
    text += (entry.type == "separator" ? std::string("---") : plain(entry.label)) + "|";
  }
  return text;
}

void SessionManagerProbe::openMenu() {
  // Both replies are awaited, so the menu has answered the opening when this returns; an error
  // from either call throws.
  call(impl_->bus.get(), impl_->menuService, impl_->menuPath, kMenu, "AboutToShow", "i", 0);
  call(impl_->bus.get(), impl_->menuService, impl_->menuPath, kMenu, "Event", "isvu", 0, "opened",
       "s", "", 0U);
}

void SessionManagerProbe::clickMenuEntry(const std::string& label) {
  // Fetches the layout anew for each click, so the id sent is the one the menu uses now. `root`
  // must stay alive while `entry` points into it.
  const MenuEntry root = impl_->layout();
  const MenuEntry* entry = findEntry(root, label);
  if (entry == nullptr) throw std::runtime_error("the menu has no entry " + label);
  call(impl_->bus.get(), impl_->menuService, impl_->menuPath, kMenu, "Event", "isvu", entry->id,
       "clicked", "s", "", 0U);
}

bool SessionManagerProbe::waitFor(const std::function<bool()>& pred,
                                  std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  sd_bus* bus = impl_->bus.get();
  for (;;) {
    // Whatever came while a reply was awaited is only queued: handle it before checking.
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    // Checked before the deadline, so even a deadline of zero gives one check, and a wait that
    // times out is followed by a last one. A predicate that makes calls itself can run past the
    // deadline.
    if (pred()) return true;
    // Rounded up, so that a remainder of 300 ns waits 1 µs instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::microseconds>(end - Clock::now());
    if (left <= 0us) return false;
    check(sd_bus_wait(bus, static_cast<std::uint64_t>(left.count())), "wait");
  }
}

std::optional<SessionManagerProbe::Clock::time_point> SessionManagerProbe::lastAnnouncement()
    const {
  return impl_->lastAnnouncement;
}

int SessionManagerProbe::announcements() const { return impl_->announcements; }

struct SessionInhibition::Connection {
  sd::Bus bus;
};

SessionInhibition::SessionInhibition(const std::string& address, const std::string& appId,
                                     const std::string& reason, std::uint32_t flags)
    : connection_(std::make_unique<Connection>()) {
  connection_->bus = connect(address);
  // If this throws, the destructor does not run, but the already built connection_ member is still
  // released.
  auto reply = call(connection_->bus.get(), kService, kPath, kInterface, "Inhibit", "susu",
                    appId.c_str(), 0U, reason.c_str(), flags);
  check(sd_bus_message_read_basic(reply.get(), 'u', &cookie_), "read Inhibit");
}

SessionInhibition::~SessionInhibition() {
  // An exception leaving a destructor would end the test process, so a failed Uninhibit is
  // swallowed here. Call drop() directly to see the error.
  try {
    drop();
  } catch (...) {
  }
}

void SessionInhibition::drop() {
  if (!connection_) return;
  // Taking the connection out first makes a second drop() do nothing, even when Uninhibit throws.
  // The local owner releases the connection on either way out.
  const auto connection = std::move(connection_);
  call(connection->bus.get(), kService, kPath, kInterface, "Uninhibit", "u", cookie_);
}

}  // namespace tarnwick::testing
