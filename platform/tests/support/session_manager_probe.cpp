// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tests/support/session_manager_probe.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <stdexcept>

#include "platform/bus/sd_bus.hpp"
#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/menu_labels.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

// Watches and drives a session manager over D-Bus for tests: one type queries it and records its
// signals, the other holds an inhibitor of its own. Method calls go through call(), which blocks
// for the reply and turns an error into an exception. Signals take another path: matches are set
// up first, and sd-bus runs their callbacks only while the connection is processed, as waitFor()
// does. The accessors for announcements and presence therefore return what has been dispatched so
// far and ask the bus nothing.
constexpr const char* kService = "org.gnome.SessionManager";
constexpr const char* kPath = "/org/gnome/SessionManager";
constexpr const char* kInterface = "org.gnome.SessionManager";
constexpr const char* kInhibitor = "org.gnome.SessionManager.Inhibitor";
constexpr const char* kPresence = "org.gnome.SessionManager.Presence";
constexpr const char* kMenu = "com.canonical.dbusmenu";
constexpr auto kCallTimeout = 5s;

// sd-bus returns a negative errno on failure, hence the sign flip for strerror. Zero and positive
// results pass.
void check(int r, const std::string& what) {
  if (r < 0) throw std::runtime_error(what + ": " + std::string(strerror(-r)));
}

// Calls and returns the reply; throws with the error's name and message.
sd::Message call(sd_bus* bus, const std::string& destination, const std::string& path,
                 const char* interface, const char* member, const char* types = nullptr, ...) {
  // The variadic arguments must match the D-Bus signature in `types` exactly, since the compiler
  // cannot check them: a `const char*` for 's', a 32-bit unsigned for 'u'.
  sd_bus_message* raw = nullptr;
  check(sd_bus_message_new_method_call(bus, &raw, destination.c_str(), path.c_str(), interface,
                                       member),
        member);
  // Takes ownership before anything is appended, so that a throw below still releases the message.
  sd::Message message(raw);
  if (types != nullptr) {
    va_list arguments;
    va_start(arguments, types);
    const int r = sd_bus_message_appendv(raw, types, arguments);
    // Must come before check(), which may throw and would skip it.
    va_end(arguments);
    check(r, member);
  }
  sd::BusError error;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call(bus, raw, 0, &error, &reply);  // the connection's own timeout
  if (r < 0) {
    // The peer's error name is preferred; a failure that filled in no error falls back to the
    // errno text.
    throw std::runtime_error(std::string(member) + " at " + destination + ": " +
                             (error.name != nullptr ? std::string(error.name) + " " +
                                                          (error.message ? error.message : "")
                                                    : strerror(-r)));
  }
  return sd::Message(reply);
}

}  // namespace

// Lives on the heap behind impl_, so the address handed to the matches as userdata stays the same.
// The connection is declared before the slots and so is destroyed after them.
struct SessionManagerProbe::Impl {
  sd::Bus bus;
  std::vector<sd::Slot> matches;
  sd::Slot menuMatch;
  std::string menuService;
  std::string menuPath;
  std::optional<Clock::time_point> lastAdded;
  std::optional<Clock::time_point> lastRemoved;
  // Empty until a StatusChanged has been dispatched; the current status is not queried at the
  // start.
  std::optional<std::uint32_t> presence;

  static int onPresence(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    std::uint32_t status = 0;
    // A signal without a readable 'u' leaves the previous status in place.
    if (sd_bus_message_read_basic(m, 'u', &status) > 0)
      static_cast<Impl*>(userdata)->presence = status;
    return 0;
  }

  // Serves both announcement matches, so whatever is not InhibitorAdded counts as a removal;
  // registering it for a third member would break that. The time noted is that of dispatch, not of
  // sending.
  static int onAnnouncement(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    auto* self = static_cast<Impl*>(userdata);
    (sd_bus_message_is_signal(m, kInterface, "InhibitorAdded") > 0 ? self->lastAdded
                                                                   : self->lastRemoved) =
        Clock::now();
    return 0;
  }
};

SessionManagerProbe::SessionManagerProbe(const std::string& address)
    : impl_(std::make_unique<Impl>()) {
  impl_->bus = connectBus(address, kCallTimeout);
  sd_bus* bus = impl_->bus.get();
  for (const char* member : {"InhibitorAdded", "InhibitorRemoved"}) {
    sd_bus_slot* slot = nullptr;
    // Synchronous, so that nothing announced after the constructor goes unseen.
    check(sd_bus_match_signal(bus, &slot, kService, kPath, kInterface, member,
                              &Impl::onAnnouncement, impl_.get()),
          member);
    impl_->matches.emplace_back(slot);
  }
  // Without a callback the match stores nothing; it only has the bus deliver these signals to this
  // connection.
  sd_bus_slot* slot = nullptr;
  check(sd_bus_match_signal(bus, &slot, kService, kPath, "org.freedesktop.DBus.Properties",
                            "PropertiesChanged", nullptr, nullptr),
        "PropertiesChanged");
  impl_->matches.emplace_back(slot);
  check(sd_bus_match_signal(bus, &slot, kService, "/org/gnome/SessionManager/Presence", kPresence,
                            "StatusChanged", &Impl::onPresence, impl_.get()),
        "StatusChanged");
  impl_->matches.emplace_back(slot);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
SessionManagerProbe::~SessionManagerProbe() = default;

bool SessionManagerProbe::isInhibited(std::uint32_t flags) {
  auto reply = call(impl_->bus.get(), kService, kPath, kInterface, "IsInhibited", "u", flags);
  // sd-bus writes a 'b' as an int, so a bool here would be overrun.
  int inhibited = 0;
  check(sd_bus_message_read_basic(reply.get(), 'b', &inhibited), "read IsInhibited");
  return inhibited != 0;
}

// Empty when the property cannot be read, which is distinct from 0, a successful reading with no
// bits set.
std::optional<std::uint32_t> SessionManagerProbe::inhibitedActions() {
  sd::BusError error;
  std::uint32_t actions = 0;
  if (sd_bus_get_property_trivial(impl_->bus.get(), kService, kPath, kInterface, "InhibitedActions",
                                  &error, 'u', &actions) < 0) {
    return std::nullopt;
  }
  return actions;
}

// Takes one call for the list and three for each entry, so three inhibitors cost ten round trips.
// The result is not a snapshot: the set may change between the calls.
std::vector<SessionInhibitor> SessionManagerProbe::inhibitors() {
  auto reply = call(impl_->bus.get(), kService, kPath, kInterface, "GetInhibitors");
  std::vector<std::string> paths;
  check(sd_bus_message_enter_container(reply.get(), 'a', "o"), "read GetInhibitors");
  const char* path = nullptr;
  while (sd_bus_message_read_basic(reply.get(), 'o', &path) > 0) paths.emplace_back(path);
  std::vector<SessionInhibitor> found;
  for (const std::string& object : paths) {
    SessionInhibitor inhibitor{object, {}, {}, 0};
    // The strings read point into their reply message, so each is copied at once. A failure in one
    // of the three calls drops the whole entry, never leaving it half filled.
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

// One element for each inhibitor, duplicates kept: two inhibitors with flags 8 give {8, 8}, not a
// combined mask.
std::vector<std::uint32_t> SessionManagerProbe::flagsOf(const std::string& appId) {
  std::vector<std::uint32_t> flags;
  for (const SessionInhibitor& inhibitor : inhibitorsOf(appId)) flags.push_back(inhibitor.flags);
  return flags;
}

void SessionManagerProbe::followMenu(const std::string& service) {
  sd::BusError error;
  sd_bus_message* raw = nullptr;
  check(sd_bus_get_property(impl_->bus.get(), service.c_str(), "/StatusNotifierItem",
                            "org.kde.StatusNotifierItem", "Menu", &error, &raw, "o"),
        "the item's Menu");
  const sd::Message reply(raw);
  const char* path = nullptr;
  check(sd_bus_message_read(raw, "o", &path), "read the item's Menu");
  // `path` points into the reply, so it is copied to outlive this function.
  impl_->menuPath = path;
  impl_->menuService = service;
  sd_bus_slot* slot = nullptr;
  // A null member matches every signal of the menu interface from this service and path.
  check(sd_bus_match_signal(impl_->bus.get(), &slot, service.c_str(), impl_->menuPath.c_str(),
                            kMenu, nullptr, nullptr, nullptr),
        "the menu's signals");
  // Replaces the match of a menu followed earlier, so one menu is followed at a time.
  impl_->menuMatch.reset(slot);
}

std::string SessionManagerProbe::menuLabels() {
  // A logic_error, because calling this before followMenu() is a mistake in the test, not a bus
  // failure.
  if (impl_->menuService.empty()) throw std::logic_error("no menu followed");
  // The qualification is needed: unqualified, the name would find this member function.
  return testing::menuLabels(impl_->bus.get(), impl_->menuService, impl_->menuPath);
}

bool SessionManagerProbe::waitFor(const std::function<bool()>& pred,
                                  std::chrono::milliseconds deadline) {
  return serveBusUntil(impl_->bus.get(), pred, Clock::now() + deadline) == Woke::done;
}

std::optional<SessionManagerProbe::Clock::time_point> SessionManagerProbe::lastAnnouncement()
    const {
  // With neither seen the result is empty, with one it is that one, and with both the later: added
  // at 2 s and removed at 5 s gives 5 s.
  if (!impl_->lastAdded || !impl_->lastRemoved) {
    return impl_->lastAdded ? impl_->lastAdded : impl_->lastRemoved;
  }
  return std::max(*impl_->lastAdded, *impl_->lastRemoved);
}

std::optional<SessionManagerProbe::Clock::time_point> SessionManagerProbe::lastAdded() const {
  return impl_->lastAdded;
}

std::optional<SessionManagerProbe::Clock::time_point> SessionManagerProbe::lastRemoved() const {
  return impl_->lastRemoved;
}

// Leaves the presence alone. A signal received but not yet dispatched will still set a time
// afterwards.
void SessionManagerProbe::forgetAnnouncements() {
  impl_->lastAdded.reset();
  impl_->lastRemoved.reset();
}

std::optional<std::uint32_t> SessionManagerProbe::presence() const { return impl_->presence; }

struct SessionInhibition::Connection {
  sd::Bus bus;
};

SessionInhibition::SessionInhibition(const std::string& address, const std::string& appId,
                                     const std::string& reason, std::uint32_t flags)
    : connection_(std::make_unique<Connection>()) {
  connection_->bus = connectBus(address, kCallTimeout);
  // The reply's cookie identifies this inhibitor and is what drop() hands back to Uninhibit.
  auto reply = call(connection_->bus.get(), kService, kPath, kInterface, "Inhibit", "susu",
                    appId.c_str(), 0U, reason.c_str(), flags);
  check(sd_bus_message_read_basic(reply.get(), 'u', &cookie_), "read Inhibit");
}

// drop() throws when the call fails, and an exception leaving a destructor would end the process.
SessionInhibition::~SessionInhibition() {
  try {
    drop();
  } catch (...) {
  }
}

void SessionInhibition::drop() {
  if (!connection_) return;
  // Moving the connection out first makes a second drop(), including the destructor's, do nothing,
  // and closes the connection on return even if Uninhibit throws.
  const auto connection = std::move(connection_);
  call(connection->bus.get(), kService, kPath, kInterface, "Uninhibit", "u", cookie_);
}

}  // namespace tarnwick::testing
