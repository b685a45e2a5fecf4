// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/applications/application_watch.hpp"

#include <chrono>
#include <cstdint>
#include <tuple>
#include <utility>

#include "engine/display_text.hpp"
#include "platform/applications/application_units.hpp"
#include "platform/bus/debug_log.hpp"
#include "platform/bus/read.hpp"

namespace tarnwick {
namespace {

// Keeps a table of the systemd units that belong to the applications followed, and calls back when
// the set of applications with a running unit changes. A first follow() sets up the signal
// matches, subscribes and asks for a listing, and the reply fills units_. From then on UnitNew
// adds units, PropertiesChanged turns them on or off and UnitRemoved drops them, all on the loop
// that serves bus_. Units refer to their application by its index in followed_, so the two are
// replaced together. Changes that may alter running() go through changing(), save in stop(), which
// clears the units without a callback.
constexpr const char* kManagerName = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr auto kTimeout = std::chrono::seconds(5);
// What a name for display may take, after displayText().
constexpr std::size_t kMaxNameBytes = 200;

// The unit states of an application that runs: started, starting, or reloading.
bool runs(std::string_view activeState) {
  // A unit that is "deactivating", "inactive" or "failed" counts as not running, as does any state
  // not named here.
  return activeState == "active" || activeState == "activating" || activeState == "reloading";
}

// The unit names applications are started in (application_units.hpp).
constexpr const char* kPatterns[] = {"app-*.scope", "app-*.service", "snap.*.scope"};

}  // namespace

ApplicationWatch::ApplicationWatch(sd_bus* bus, NameLookup names, Diagnostic diagnostic)
    : bus_(bus), names_(std::move(names)), diagnostic_(std::move(diagnostic)) {}

ApplicationWatch::~ApplicationWatch() { stop(); }

// Builds the new list aside before touching what is followed now. Implausible ids and repeats are
// skipped and do not count towards kMaxFollowed; the order of the rest is kept, and running()
// answers in it.
void ApplicationWatch::follow(std::vector<std::string> desktopIds, std::function<void()> onChange) {
  std::vector<Followed> followed;
  for (auto& id : desktopIds) {
    if (followed.size() == kMaxFollowed) break;
    if (!isPlausibleDesktopId(id)) continue;
    bool seen = false;
    for (const auto& known : followed) seen = seen || known.desktopId == id;
    if (seen) continue;
    std::string name;
    if (names_) {
      if (auto entry = names_(id)) name = displayText(*entry);
    }
    // displayText() keeps 48 characters of at most 4 bytes: the cap holds already, but a wider
    // display would not make a longer name welcome.
    if (name.size() > kMaxNameBytes) name.clear();
    // The id stands in when there is no lookup, no entry, a name that displayText() leaves empty,
    // or one over the cap. This has to come before the next line, which moves `id` away.
    if (name.empty()) name = displayText(id);
    followed.push_back({std::move(id), std::move(name)});
  }

  // Also reached when ids were given but none was plausible. The old callback is dropped without
  // being called, even if an application was running.
  if (followed.empty()) {
    stop();
    followed_.clear();
    onChange_ = nullptr;
    return;
  }
  // Taken before followed_ is replaced below, since it decides between setting everything up and
  // only listing again.
  const bool wasFollowing = !followed_.empty();
  // Set before the change, so that the new callback, not the old one, hears that the units known
  // so far are gone.
  onChange_ = std::move(onChange);
  changing([&] {
    followed_ = std::move(followed);
    units_.clear();
  });
  if (!wasFollowing) {
    start();
  } else {
    list(true);
  }
}

// An application with several units, such as two scopes of one program, appears once, and runs as
// long as one of them is active.
std::vector<ApplicationsRunning::Running> ApplicationWatch::running() const {
  std::vector<bool> runningApps(followed_.size(), false);
  for (const auto& [path, unit] : units_) {
    if (unit->active) runningApps[unit->application] = true;
  }
  std::vector<Running> out;
  for (std::size_t i = 0; i < followed_.size(); ++i) {
    if (runningApps[i]) out.push_back({followed_[i].desktopId, followed_[i].name});
  }
  return out;
}

void ApplicationWatch::start() {
  debugLine([] { return std::string("following the applications the user manager runs"); });
  // The matches are requested before Subscribe, so that the first signals the manager sends have a
  // handler. Each slot member holds its match: resetting it in stop() ends the calls to the
  // handler, which gets `this` as its userdata.
  for (auto [member, slot, handler] :
       {std::tuple{"UnitNew", &unitNew_, &ApplicationWatch::onUnitNew},
        std::tuple{"UnitRemoved", &unitRemoved_, &ApplicationWatch::onUnitRemoved}}) {
    sd_bus_slot* raw = nullptr;
    if (const int r = sd_bus_match_signal_async(bus_, &raw, kManagerName, kManagerPath, kManager,
                                                member, handler, &sd::ignoreReply, this);
        r >= 0) {
      slot->reset(raw);
    }
  }
  manager_.emplace(bus_, kManagerName, [this](const std::string& owner, bool first) {
    // The first owner is the one the listing below already asks.
    if (!first) managerChanged(owner);
  });
  subscribe("Subscribe");
  list(true);
}

// manager_ is set exactly while something is followed, so a second stop(), as from the destructor
// after an empty follow(), does nothing. Clearing units_ also drops each unit's own match and
// pending read.
void ApplicationWatch::stop() {
  if (!manager_) return;
  debugLine([] { return std::string("no longer following the applications"); });
  // The manager keeps sending its signals until told, or until the connection goes.
  if (!manager_->owner().empty()) subscribe("Unsubscribe");
  listing_.reset();
  unitNew_.reset();
  unitRemoved_.reset();
  manager_.reset();
  units_.clear();
}

void ApplicationWatch::managerChanged(const std::string& owner) {
  debugLine([&] {
    return owner.empty() ? std::string("the user manager left the session bus")
                         : "the user manager is " + owner;
  });
  // A listing still pending was asked of the previous owner; its answer must not fill the table
  // for the new one.
  listing_.reset();
  changing([&] { units_.clear(); });
  if (owner.empty()) return;
  // A manager that has just taken the name knows nothing of the subscription made with the one
  // before.
  subscribe("Subscribe");
  list(true);
}

// Without a subscriber the manager sends none of its signals. Nothing waits for the answer:
// the listing that follows says whether the manager is there.
void ApplicationWatch::subscribe(const char* member) {
  const sd::MethodCall call{kManagerName, kManagerPath, kManager, member, "", kTimeout};
  if (auto message = sd::newMethodCall(bus_, call)) (void)sd::callAsync(bus_, message->get(), call);
}

// Only one listing is pending at a time, as asking again drops the earlier one. If the message
// cannot be built, the units known so far stay.
void ApplicationWatch::list(bool byPatterns) {
  // ListUnitsByPatterns came with systemd 230; ListUnits is what an older manager has.
  const sd::MethodCall call{kManagerName,    kManagerPath,
                            kManager,        byPatterns ? "ListUnitsByPatterns" : "ListUnits",
                            "a(ssssssouso)", kTimeout};
  listing_.reset();
  auto message = sd::newMethodCall(bus_, call);
  if (!message) return;
  if (byPatterns) {
    sd_bus_message* m = message->get();
    // The first argument holds the states, the same three as in runs(), and the 3 is their number.
    // The second holds the name patterns and is built by hand from kPatterns.
    if (sd_bus_message_append(m, "as", 3, "active", "activating", "reloading") < 0 ||
        sd_bus_message_open_container(m, 'a', "s") < 0) {
      return;
    }
    for (const char* pattern : kPatterns) {
      if (sd_bus_message_append_basic(m, 's', pattern) < 0) return;
    }
    if (sd_bus_message_close_container(m) < 0) return;
  }
  auto slot = sd::callAsync(bus_, message->get(), call, [this, byPatterns](Result<sd::Message> r) {
    listed(std::move(r), byPatterns);
  });
  if (slot) listing_ = std::move(*slot);
}

void ApplicationWatch::listed(Result<sd::Message> reply, bool byPatterns) {
  listing_.reset();
  if (!reply) {
    const Error& error = reply.error();
    // Only the call by patterns falls back, so an older manager is asked once more and a second
    // failure ends here.
    if (byPatterns && error.name == "org.freedesktop.DBus.Error.UnknownMethod") return list(false);
    if (error.name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        error.name == "org.freedesktop.DBus.Error.ServiceUnknown") {
      saidNoManager("there is no systemd user manager on the session bus");
    } else {
      debugLine([&] { return "the user manager's units: " + error.describe(); });
    }
    return;
  }
  sd_bus_message* m = reply->get();
  // The table is emptied and refilled inside one change, so a listing that shows the same
  // applications running as before calls nobody.
  changing([&] {
    units_.clear();
    if (sd_bus_message_enter_container(m, 'a', "(ssssssouso)") <= 0) return;
    while (sd_bus_message_enter_container(m, 'r', "ssssssouso") > 0) {
      std::string_view name;
      std::string_view description;
      std::string_view loadState;
      std::string_view activeState;
      std::string_view subState;
      std::string_view following;
      sd::ObjectPath path;
      std::uint32_t jobId = 0;
      std::string_view jobType;
      sd::ObjectPath jobPath;
      if (sd::read(m, name, description, loadState, activeState, subState, following, path, jobId,
                   jobType, jobPath) <= 0 ||
          sd_bus_message_exit_container(m) < 0) {
        // A reply that breaks off is not believed in part.
        units_.clear();
        return;
      }
      // ListUnits takes no filter and returns units in every state, so the state and the name are
      // checked here for both calls.
      if (!runs(activeState)) continue;
      if (auto application = applicationOf(name)) {
        // A unit that keep() refuses, as when kMaxUnits is reached, ends the loop; those kept
        // before it stay.
        if (keep(path.text, name, *application, true) == nullptr) break;
      }
    }
  });
  debugLine([&] {
    return "the user manager runs " + std::to_string(units_.size()) +
           " units of the applications followed";
  });
}

std::optional<std::size_t> ApplicationWatch::applicationOf(std::string_view unit) const {
  // The ids come likeliest first, and that order outweighs the one in followed_. For
  // "app-gnome-org.gnome.Evince-123.scope", "org.gnome.Evince.desktop" wins over
  // "gnome-org.gnome.Evince.desktop" even if the latter is followed first.
  for (const auto& id : desktopIdsFromUnitName(unit)) {
    for (std::size_t i = 0; i < followed_.size(); ++i) {
      if (followed_[i].desktopId == id) return i;
    }
  }
  return std::nullopt;
}

ApplicationWatch::Unit* ApplicationWatch::keep(std::string_view path, std::string_view name,
                                               std::size_t application, bool active) {
  // A path already known keeps its entry as it is: the name, application and state passed in are
  // ignored.
  if (auto known = units_.find(path); known != units_.end()) return known->second.get();
  if (units_.size() >= kMaxUnits || !sd_bus_object_path_is_valid(std::string(path).c_str())) {
    return nullptr;
  }
  // Allocated on its own because the match below holds its bare address as userdata, which must
  // stay the same when the pointer moves into the map. The slot lives in the unit, so the match
  // ends with it.
  auto unit = std::make_unique<Unit>();
  unit->watch = this;
  unit->path = path;
  unit->name = name;
  unit->application = application;
  unit->active = active;
  // The unit's own signals say when it stops, fails or starts again; UnitRemoved only comes
  // once the manager lets go of it, which a failed unit may never be.
  const std::string key(path);
  sd_bus_slot* raw = nullptr;
  if (sd_bus_match_signal_async(bus_, &raw, kManagerName, key.c_str(),
                                "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                &ApplicationWatch::onUnitChanged, &sd::ignoreReply,
                                unit.get()) >= 0) {
    unit->changes.reset(raw);
  }
  debugLine([&] { return "an application's unit: " + unit->name; });
  return units_.emplace(key, std::move(unit)).first->second.get();
}

// Asks for ActiveState without waiting. A read that fails leaves `active` as it was, which is
// false for a unit that has just come.
void ApplicationWatch::readState(Unit& unit) {
  const sd::MethodCall call{
      kManagerName, unit.path.c_str(), "org.freedesktop.DBus.Properties", "Get", "v", kTimeout};
  auto message = sd::newMethodCall(bus_, call);
  if (!message || sd_bus_message_append(message->get(), "ss", kUnit, "ActiveState") < 0) return;
  // The unit owns the pending call: its going cancels it.
  auto slot = sd::callAsync(bus_, message->get(), call, [this, &unit](Result<sd::Message> r) {
    std::string_view state;
    if (r && sd::readVariant(r->get(), state) > 0) setActive(unit, state);
  });
  if (slot) unit.reading = std::move(*slot);
}

void ApplicationWatch::setActive(Unit& unit, std::string_view activeState) {
  const bool active = runs(activeState);
  // Going from "activating" to "active" ends here, since both count as running.
  if (active == unit.active) return;
  debugLine([&] { return unit.name + " is " + std::string(activeState); });
  changing([&] { unit.active = active; });
}

template <class Change>
void ApplicationWatch::changing(Change&& change) {
  // Compares what running() says, not the units: when one of an application's two active units
  // goes, nothing is called. The callback comes last, once the new state is in place.
  const auto before = running();
  std::forward<Change>(change)();
  if (running() != before && onChange_) onChange_();
}

void ApplicationWatch::saidNoManager(const std::string& why) {
  debugLine([&] { return why; });
  // Never set back, so the person is told once in the life of the watch, however often follow()
  // starts it again; the debug line is written each time.
  if (toldNoManager_) return;
  toldNoManager_ = true;
  if (diagnostic_) diagnostic_(why + ": no application is seen to run");
}

int ApplicationWatch::onUnitNew(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  auto* self = static_cast<ApplicationWatch*>(userdata);
  return sd::guarded(nullptr, [&] {
    if (!self->manager_ || !self->manager_->sentByOwner(m)) return 0;
    std::string_view name;
    sd::ObjectPath path;
    if (sd::read(m, name, path) <= 0) return 0;
    const auto application = self->applicationOf(name);
    if (!application) return 0;
    // A new unit is loaded, not yet started: its state is read once its own signals are
    // watched, so that no change falls in between.
    if (Unit* unit = self->keep(path.text, name, *application, false)) self->readState(*unit);
    return 0;
  });
}

int ApplicationWatch::onUnitRemoved(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  auto* self = static_cast<ApplicationWatch*>(userdata);
  return sd::guarded(nullptr, [&] {
    if (!self->manager_ || !self->manager_->sentByOwner(m)) return 0;
    std::string_view name;
    sd::ObjectPath path;
    if (sd::read(m, name, path) <= 0) return 0;
    const auto unit = self->units_.find(path.text);
    if (unit == self->units_.end()) return 0;
    // Logged before the erase, which destroys the unit and its name.
    debugLine([&] { return "an application's unit went: " + unit->second->name; });
    self->changing([&] { self->units_.erase(unit); });
    return 0;
  });
}

int ApplicationWatch::onUnitChanged(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  // The userdata here is the unit, not the watch as in the other two handlers.
  auto* unit = static_cast<Unit*>(userdata);
  ApplicationWatch* self = unit->watch;
  return sd::guarded(nullptr, [&] {
    if (!self->manager_ || !self->manager_->sentByOwner(m)) return 0;
    std::string_view interface;
    // systemd also sends this signal for the interface of the unit's type, such as Scope;
    // ActiveState belongs to the Unit interface.
    if (sd::read(m, interface) <= 0 || interface != kUnit) return 0;
    std::string activeState;
    if (sd::readProperties(m, sd::Property("ActiveState", activeState)) <= 0) return 0;
    // Still empty when the signal was about other properties; passing that on would make a running
    // unit look stopped.
    if (!activeState.empty()) self->setActive(*unit, activeState);
    return 0;
  });
}

}  // namespace tarnwick
