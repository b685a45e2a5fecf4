#include "platform/locks/session_blockers.hpp"

#include <algorithm>
#include <string_view>

#include "engine/power_assertion_manager.hpp"
#include "engine/sleep_prevention_mode.hpp"
#include "platform/locks/session_inhibitor.hpp"

namespace tarnwick {
namespace {

constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kGnomePath = session::kGnomeSessionManager.path;
constexpr const char* kGnomeInterface = session::kGnomeSessionManager.interface;
constexpr const char* kGnomeInhibitor = "org.gnome.SessionManager.Inhibitor";
constexpr const char* kKdePath = session::kPowerDevil.path;
constexpr const char* kKdeInterface = session::kPowerDevil.interface;
constexpr const char* kXfcePath = session::kPowerManagement.path;
constexpr const char* kXfceInterface = session::kPowerManagement.interface;
// The calls that take PowerDevil's inhibitions, as the bus's monitor is asked for them: the
// PolicyAgent's own, and the freedesktop.org door PowerDevil keeps under its other name.
constexpr const char* kKdeCalls[] = {
    "type='method_call',interface='org.kde.Solid.PowerManagement.PolicyAgent',"
    "member='AddInhibition'",
    "type='method_call',interface='org.freedesktop.PowerManagement.Inhibit',member='Inhibit'"};
// The reason gnome-session's own logind lock gives.
constexpr std::string_view kGnomeProxyReason = "user session inhibited";
// PowerDevil's flag of an inhibition in force, and its policy of the screen's power.
constexpr std::uint32_t kKdeActive = 1;
constexpr std::uint32_t kKdeChangeScreenSettings = 4;
constexpr std::string_view kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";

// Whether `reply` is the error "no such method": a service that will not learn it later.
bool isUnknownMethod(sd_bus_message* reply) {
  const sd_bus_error* error = sd_bus_message_get_error(reply);
  return error != nullptr && error->name != nullptr && error->name == kUnknownMethod;
}

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// What this program takes itself, under its name and with reasons that start with it.
bool isOwn(const SessionBlockers::Blocker& blocker) {
  const std::string_view prefix = PowerAssertionManager::kNamePrefix;
  return blocker.name == SessionInhibitor::kApplication &&
         (blocker.reason.empty() || std::string_view(blocker.reason).starts_with(prefix));
}

// This program's own lock in display mode.
bool isOwnDisplay(const SessionBlockers::Blocker& blocker) {
  const SleepPreventionMode display = SleepPreventionMode::displaySleep;
  return isOwn(blocker) && std::string_view(blocker.reason).ends_with(display.rawValue());
}

}  // namespace

struct SessionBlockers::Read {
  Service* service = nullptr;
  std::vector<Blocker> list;
  std::vector<std::string> paths;  // GNOME's inhibitor objects
  std::size_t nextPath = 0;        // the first one not asked yet
  std::size_t outstanding = 0;
  struct Part {
    Read* read;
    std::size_t index;
    int field;  // 0 the application id, 1 the reason, 2 the flags
  };
  std::list<Part> parts;
  std::list<sd::Slot> calls;
};

struct SessionBlockers::Service {
  enum class Kind { gnome, kde, xfce };
  SessionBlockers* owner = nullptr;
  Kind kind = Kind::gnome;
  const char* name = nullptr;
  std::optional<sd::NameOwnerWatch> watch;  // who owns the name
  std::vector<Blocker> current;
  std::unique_ptr<Read> reading;
  bool readAgain = false;
  // Learnt from the present owner: Plasma 5 has ListInhibitions where Plasma 6 has the property
  // ActiveInhibitions; KDE's power manager has no GetInhibitors under Xfce's name.
  bool kdeListOnly = false;
  bool noList = false;
  // ListInhibitions tells no kinds: what each entry of its list was judged to be when it came,
  // and whether anything kept the screen on at the last reading.
  std::map<std::pair<std::string, std::string>, bool> kdeScreenKept;
  bool kdeScreen = false;
  // What the calls seen taking PowerDevil's inhibitions said, by application and reason: whether
  // the inhibition keeps the screen on, and whether it has been listed since. Seen on a
  // connection of its own that monitors the bus (declared before its slots, which go first).
  struct Taken {
    bool screen = false;
    bool listed = false;
  };
  std::map<std::pair<std::string, std::string>, Taken> kdeTaken;
  sd::Bus kdeCalls;
  sd::Slot kdeCallFilter;
  sd::Slot kdeCallsMonitored;
  bool kdeCallsWatched = false;  // the bus made the connection its monitor
  std::vector<sd::Slot> matches;

  void stopFollowingKdeCalls() {
    kdeCallsWatched = false;
    kdeCallFilter.reset();
    kdeCallsMonitored.reset();
    kdeCalls.reset();
  }

  [[nodiscard]] const std::string& unique() const {
    static const std::string nobody;
    return watch ? watch->owner() : nobody;
  }
};

namespace {

using Handler = sd_bus_message_handler_t;

// Calls `member` at the service's present owner; the reply goes to `handler` with `tag`.
bool callService(sd_bus* bus, const std::string& destination, const char* path,
                 const char* interface, const char* member, std::chrono::microseconds timeout,
                 Handler handler, void* tag, std::list<sd::Slot>& calls,
                 const std::function<int(sd_bus_message*)>& append = {}) {
  auto message = sd::newMethodCall(
      bus, sd::MethodCall{destination.c_str(), path, interface, member, "", timeout});
  if (!message) return false;
  if (append && append(message->get()) < 0) return false;
  sd_bus_slot* slot = nullptr;
  if (sd_bus_call_async(bus, &slot, message->get(), handler, tag,
                        static_cast<std::uint64_t>(timeout.count())) < 0) {
    return false;
  }
  calls.emplace_back(slot);
  return true;
}

}  // namespace

SessionBlockers::SessionBlockers(sd_bus* bus, std::chrono::microseconds timeout)
    : bus_(bus), timeout_(timeout) {
  if (bus_ == nullptr) return;
  using Kind = Service::Kind;
  for (auto [kind, name] : {std::pair{Kind::gnome, kGnomeSession},
                            std::pair{Kind::kde, kPowerDevil}, std::pair{Kind::xfce, kXfcePower}}) {
    Service& service = services_.emplace_back();
    service.owner = this;
    service.kind = kind;
    service.name = name;
    watch(service);
  }
}

SessionBlockers::~SessionBlockers() = default;

void SessionBlockers::subscribe(std::function<void()> onChange) { onChange_ = std::move(onChange); }

void SessionBlockers::readUnannounced() {
  for (Service& service : services_) {
    if (service.kind == Service::Kind::xfce && !service.unique().empty()) read(service);
  }
}

void SessionBlockers::watch(Service& service) {
  const auto add = [&](const char* path, const char* interface, const char* member) {
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal_async(
            bus_, &slot, service.name, path, interface, member, &SessionBlockers::onSignal,
            [](sd_bus_message*, void*, sd_bus_error*) { return 0; }, &service) >= 0) {
      service.matches.emplace_back(slot);
    }
  };
  switch (service.kind) {
    case Service::Kind::gnome:
      add(kGnomePath, kGnomeInterface, "InhibitorAdded");
      add(kGnomePath, kGnomeInterface, "InhibitorRemoved");
      add(kGnomePath, kProperties, "PropertiesChanged");
      break;
    case Service::Kind::kde:
      add(kKdePath, kKdeInterface, "InhibitionsChanged");
      add(kKdePath, kProperties, "PropertiesChanged");
      break;
    case Service::Kind::xfce:
      // Declared by the interface; xfce4-power-manager 4.18 does not send it.
      add(kXfcePath, kXfceInterface, "HasInhibitChanged");
      break;
  }
  service.watch.emplace(bus_, service.name, [&service](const std::string& owner, bool /*first*/) {
    // Whatever was being read came from the owner before.
    service.reading.reset();
    service.readAgain = false;
    service.kdeListOnly = false;
    service.noList = false;
    service.kdeScreenKept.clear();
    service.kdeScreen = false;
    service.kdeTaken.clear();
    if (service.kind == Service::Kind::kde) {
      if (owner.empty()) {
        service.stopFollowingKdeCalls();
      } else {
        service.owner->followKdeCalls(service);
      }
    }
    if (owner.empty()) {
      service.owner->commit(service, {});
    } else {
      service.owner->read(service);
    }
  });
}

// Monitors the bus for the calls that take PowerDevil's inhibitions, from PowerDevil's coming
// on, on a connection of its own to the same bus and loop. A bus that will not have a monitor
// (BecomeMonitor refused) leaves the kinds to judgeKdeList.
void SessionBlockers::followKdeCalls(Service& service) {
  if (service.kdeCalls) return;
  const char* address = nullptr;
  sd_event* loop = sd_bus_get_event(bus_);
  if (loop == nullptr || sd_bus_get_address(bus_, &address) < 0) return;
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) return;
  sd::Bus monitor(raw);
  sd_bus_message* rawCall = nullptr;
  if (sd_bus_set_address(raw, address) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
      sd_bus_set_monitor(raw, 1) < 0 || sd_bus_start(raw) < 0 ||
      sd_bus_attach_event(raw, loop, SD_EVENT_PRIORITY_NORMAL) < 0 ||
      sd_bus_message_new_method_call(raw, &rawCall, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus.Monitoring", "BecomeMonitor") < 0) {
    return;
  }
  const sd::Message call(rawCall);
  if (sd_bus_message_open_container(rawCall, 'a', "s") < 0) return;
  for (const char* rule : kKdeCalls) {
    if (sd_bus_message_append_basic(rawCall, 's', rule) < 0) return;
  }
  if (sd_bus_message_close_container(rawCall) < 0 ||
      sd_bus_message_append(rawCall, "u", std::uint32_t{0}) < 0) {
    return;
  }
  sd_bus_slot* filter = nullptr;
  if (sd_bus_add_filter(raw, &filter, &SessionBlockers::onKdeCall, &service) < 0) return;
  sd::Slot filterSlot(filter);
  sd_bus_slot* monitored = nullptr;
  if (sd_bus_call_async(
          raw, &monitored, rawCall,
          [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
            static_cast<Service*>(userdata)->kdeCallsWatched =
                sd_bus_message_is_method_error(reply, nullptr) == 0;
            return 0;
          },
          &service, static_cast<std::uint64_t>(timeout_.count())) < 0) {
    return;
  }
  service.kdeCallsMonitored.reset(monitored);
  service.kdeCallFilter = std::move(filterSlot);
  service.kdeCalls = std::move(monitor);
}

int SessionBlockers::onKdeCall(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  auto* service = static_cast<Service*>(userdata);
  std::uint32_t types = 0;
  const char* who = nullptr;
  const char* why = nullptr;
  bool screen = false;
  if (sd_bus_message_is_method_call(m, kKdeInterface, "AddInhibition") > 0) {
    if (sd_bus_message_read(m, "uss", &types, &who, &why) < 0) return 0;
    screen = (types & kKdeChangeScreenSettings) != 0;
  } else if (sd_bus_message_is_method_call(m, kXfceInterface, "Inhibit") > 0) {
    // PowerDevil's door for system sleep alone.
    if (sd_bus_message_read(m, "ss", &who, &why) < 0) return 0;
  } else {
    return 0;
  }
  // Calls whose inhibition never showed (released within PowerDevil's delay) are let go when
  // they would make the list too long.
  if (service->kdeTaken.size() >= kMaxBlockers) {
    std::erase_if(service->kdeTaken, [](const auto& entry) { return !entry.second.listed; });
    if (service->kdeTaken.size() >= kMaxBlockers) return 0;
  }
  Service::Taken& taken = service->kdeTaken[std::pair<std::string, std::string>(who, why)];
  taken.screen = taken.screen || screen;
  return 0;
}

int SessionBlockers::onSignal(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  auto* service = static_cast<Service*>(userdata);
  if (!service->watch || !service->watch->sentByOwner(m)) return 0;
  service->owner->read(*service);
  return 0;
}

void SessionBlockers::read(Service& service) {
  if (service.reading) {
    service.readAgain = true;
    return;
  }
  if (service.noList) return;
  service.reading = std::make_unique<Read>();
  Read& read = *service.reading;
  read.service = &service;

  bool asked = false;
  switch (service.kind) {
    case Service::Kind::gnome:
      asked = callService(
          bus_, service.unique(), kGnomePath, kGnomeInterface, "GetInhibitors", timeout_,
          [](sd_bus_message* reply, void* tag, sd_bus_error*) {
            auto& r = *static_cast<Read*>(tag);
            SessionBlockers& self = *r.service->owner;
            std::vector<std::string> paths;
            if (sd_bus_message_is_method_error(reply, nullptr) == 0 &&
                sd_bus_message_enter_container(reply, 'a', "o") > 0) {
              const char* path = nullptr;
              while (paths.size() < kMaxBlockers &&
                     sd_bus_message_read_basic(reply, 'o', &path) > 0) {
                paths.emplace_back(path);
              }
            }
            r.list.assign(paths.size(), Blocker{kGnomeSession, "", "", false, false});
            r.paths = std::move(paths);
            self.askGnomeParts(r);  // which ends the read when there is nothing to ask
            return 1;
          },
          &read, read.calls);
      break;
    case Service::Kind::xfce:
      asked = callService(
          bus_, service.unique(), kXfcePath, kXfceInterface, "GetInhibitors", timeout_,
          [](sd_bus_message* reply, void* tag, sd_bus_error*) {
            auto& r = *static_cast<Read*>(tag);
            r.service->noList = isUnknownMethod(reply);
            if (sd_bus_message_is_method_error(reply, nullptr) == 0 &&
                sd_bus_message_enter_container(reply, 'a', "s") > 0) {
              const char* name = nullptr;
              while (r.list.size() < kMaxBlockers &&
                     sd_bus_message_read_basic(reply, 's', &name) > 0) {
                // Xfce's power manager holds off blanking and sleep alike for each of them.
                r.list.push_back(Blocker{kXfcePower, name, "", true, true});
              }
            }
            r.service->owner->finishRead(r);
            return 1;
          },
          &read, read.calls);
      break;
    case Service::Kind::kde:
      if (service.kdeListOnly) {
        asked = askKdeList(read);
        break;
      }
      asked = callService(
          bus_, service.unique(), kKdePath, kProperties, "Get", timeout_,
          [](sd_bus_message* reply, void* tag, sd_bus_error*) {
            auto& r = *static_cast<Read*>(tag);
            if (sd_bus_message_is_method_error(reply, nullptr) != 0) {
              // Plasma 5: the list is asked for instead.
              if (!r.service->owner->askKdeList(r)) r.service->owner->finishRead(r);
              return 1;
            }
            // A list with kinds: no calls need watching.
            r.service->stopFollowingKdeCalls();
            if (sd_bus_message_is_method_error(reply, nullptr) == 0 &&
                sd_bus_message_enter_container(reply, 'v', "a(ssssu)") > 0 &&
                sd_bus_message_enter_container(reply, 'a', "(ssssu)") > 0) {
              const char* what = nullptr;
              const char* who = nullptr;
              const char* why = nullptr;
              const char* mode = nullptr;
              std::uint32_t flags = 0;
              while (r.list.size() < kMaxBlockers &&
                     sd_bus_message_read(reply, "(ssssu)", &what, &who, &why, &mode, &flags) > 0) {
                if ((flags & kKdeActive) == 0) continue;
                r.list.push_back(Blocker{kPowerDevil, who, why, contains(what, "idle"),
                                         contains(what, "sleep")});
              }
            }
            r.service->owner->finishRead(r);
            return 1;
          },
          &read, read.calls,
          [](sd_bus_message* m) {
            return sd_bus_message_append(m, "ss", kKdeInterface, "ActiveInhibitions");
          });
      break;
  }
  if (!asked) finishRead(read);
}

// Plasma 5's list: application and reason, a(ss) (introspected as a{ss}, and read as either),
// without kinds. Every inhibition holds off suspend; whether any keeps the screen on is asked
// after (HasInhibition), and judged entry by entry in judgeKdeList.
bool SessionBlockers::askKdeList(Read& read) {
  const auto onList = [](sd_bus_message* reply, void* tag, sd_bus_error*) {
    auto& r = *static_cast<Read*>(tag);
    SessionBlockers& self = *r.service->owner;
    if (sd_bus_message_is_method_error(reply, nullptr) != 0) {
      self.finishRead(r);
      return 1;
    }
    r.service->kdeListOnly = true;
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(reply, &type, &contents) > 0 && type == 'a' &&
        (std::string_view(contents) == "(ss)" || std::string_view(contents) == "{ss}") &&
        sd_bus_message_enter_container(reply, 'a', contents) > 0) {
      const char entry = contents[0] == '(' ? 'r' : 'e';
      while (r.list.size() < kMaxBlockers &&
             sd_bus_message_enter_container(reply, entry, "ss") > 0) {
        const char* who = nullptr;
        const char* why = nullptr;
        if (sd_bus_message_read(reply, "ss", &who, &why) < 0 ||
            sd_bus_message_exit_container(reply) < 0) {
          break;
        }
        r.list.push_back(Blocker{kPowerDevil, who, why, false, true});
      }
    }
    const bool asked =
        !r.list.empty() &&
        callService(
            self.bus_, r.service->unique(), kKdePath, kKdeInterface, "HasInhibition", self.timeout_,
            [](sd_bus_message* answer, void* tag2, sd_bus_error*) {
              auto& r2 = *static_cast<Read*>(tag2);
              int screen = 0;
              if (sd_bus_message_is_method_error(answer, nullptr) != 0 ||
                  sd_bus_message_read_basic(answer, 'b', &screen) <= 0) {
                screen = 0;
              }
              judgeKdeList(r2, screen != 0);
              r2.service->owner->finishRead(r2);
              return 1;
            },
            &r, r.calls,
            [](sd_bus_message* m) {
              return sd_bus_message_append_basic(m, 'u', &kKdeChangeScreenSettings);
            });
    if (!asked) {
      judgeKdeList(r, false);
      self.finishRead(r);
    }
    return 1;
  };
  return callService(bus_, read.service->unique(), kKdePath, kKdeInterface, "ListInhibitions",
                     timeout_, onList, &read, read.calls);
}

// An entry whose taking was seen keeps the screen on if its call said so. Of the others, one
// that came while the screen went from free to kept is one that keeps it (through the
// screensaver's door, or logind's idle lock); one that came while the screen was already kept,
// or stayed free, holds off suspend alone as far as can be told. Every entry holds off suspend:
// PowerDevil suspends for none of them, ChangeScreenSettings ones too. An entry keeps its
// judgement for as long as it is listed.
void SessionBlockers::judgeKdeList(Read& read, bool screen) {
  Service& service = *read.service;
  const auto takenAs = [&](const Blocker& blocker) -> Service::Taken* {
    const auto it = service.kdeTaken.find(std::pair{blocker.name, blocker.reason});
    return it != service.kdeTaken.end() ? &it->second : nullptr;
  };
  const auto isNew = [&](const Blocker& blocker) {
    return !service.kdeScreenKept.contains(std::pair{blocker.name, blocker.reason});
  };
  // This program's own lock in display mode, or an inhibition seen taken for the screen, come at
  // the same time, is reason enough.
  const bool becameKept = screen && !service.kdeScreen;
  const bool explained = std::any_of(read.list.begin(), read.list.end(), [&](const Blocker& b) {
    const Service::Taken* taken = takenAs(b);
    return isNew(b) && (isOwnDisplay(b) || (taken != nullptr && taken->screen));
  });
  std::map<std::pair<std::string, std::string>, bool> judged;
  for (Blocker& blocker : read.list) {
    const auto key = std::pair{blocker.name, blocker.reason};
    const auto known = service.kdeScreenKept.find(key);
    if (Service::Taken* taken = takenAs(blocker)) {
      blocker.display = taken->screen;
      taken->listed = true;
    } else if (known != service.kdeScreenKept.end()) {
      blocker.display = known->second;
    } else {
      blocker.display = becameKept && (!explained || isOwnDisplay(blocker));
    }
    judged.emplace(key, blocker.display);
  }
  // Inhibitions that were listed and have gone.
  std::erase_if(service.kdeTaken, [&](const auto& entry) {
    return entry.second.listed && !judged.contains(entry.first);
  });
  service.kdeScreenKept = std::move(judged);
  service.kdeScreen = screen;
}

// Ends a read with what it found: the list is committed, and a change that came meanwhile is
// read afresh.
void SessionBlockers::finishRead(Read& done) {
  Service& service = *done.service;
  std::vector<Blocker> list = std::move(done.list);
  service.reading.reset();  // `done` ends here
  commit(service, std::move(list));
  if (service.readAgain) {
    service.readAgain = false;
    read(service);
  }
}

// Asks GNOME's inhibitor objects for their application id, reason and flags, a few objects at
// a time: a bus daemon refuses a client too many calls at once.
void SessionBlockers::askGnomeParts(Read& read) {
  static constexpr const char* kMembers[] = {"GetAppId", "GetReason", "GetFlags"};
  constexpr std::size_t kInFlight = std::size_t{16} * 3;
  while (read.outstanding + 3 <= kInFlight && read.nextPath < read.paths.size()) {
    const std::size_t index = read.nextPath++;
    for (int field = 0; field < 3; ++field) {
      Read::Part& part = read.parts.emplace_back(Read::Part{&read, index, field});
      if (callService(bus_, read.service->unique(), read.paths[index].c_str(), kGnomeInhibitor,
                      kMembers[field], timeout_, &SessionBlockers::onGnomePart, &part,
                      read.calls)) {
        ++read.outstanding;
      }
    }
  }
  if (read.outstanding == 0) finishRead(read);
}

int SessionBlockers::onGnomePart(sd_bus_message* answer, void* userdata, sd_bus_error* /*error*/) {
  auto& part = *static_cast<Read::Part*>(userdata);
  Read& read = *part.read;
  Blocker& blocker = read.list[part.index];
  if (sd_bus_message_is_method_error(answer, nullptr) == 0) {
    const char* text = nullptr;
    std::uint32_t flags = 0;
    if (part.field == 0 && sd_bus_message_read_basic(answer, 's', &text) > 0) {
      blocker.name = text;
    } else if (part.field == 1 && sd_bus_message_read_basic(answer, 's', &text) > 0) {
      blocker.reason = text;
    } else if (part.field == 2 && sd_bus_message_read_basic(answer, 'u', &flags) > 0) {
      blocker.display = (flags & session::kGnomeInhibitIdle) != 0;
      blocker.system = (flags & session::kGnomeInhibitSuspend) != 0;
    }
  }
  --read.outstanding;
  read.service->owner->askGnomeParts(read);
  return 1;
}

void SessionBlockers::commit(Service& service, std::vector<Blocker> list) {
  if (list == service.current) return;
  service.current = std::move(list);
  if (onChange_) onChange_();
}

std::vector<SessionBlockers::Blocker> SessionBlockers::blockers() const {
  std::vector<Blocker> all;
  for (const Service& service : services_) {
    for (const Blocker& blocker : service.current) {
      if ((blocker.display || blocker.system) && !blocker.name.empty() && !isOwn(blocker)) {
        all.push_back(blocker);
      }
    }
  }
  return all;
}

bool SessionBlockers::watchesKdeCalls() const {
  return std::any_of(services_.begin(), services_.end(),
                     [](const Service& s) { return s.kdeCallsWatched; });
}

bool SessionBlockers::gnomePresent() const {
  return std::any_of(services_.begin(), services_.end(), [](const Service& s) {
    return s.kind == Service::Kind::gnome && !s.unique().empty();
  });
}

void DesktopAssertionTable::read(Read done) {
  logind_.listInhibitors([this, done](Result<sd::Message> reply) {
    if (!reply) return done(reply.error());
    done(combine(reply->get()));
  });
}

Result<std::vector<Inhibition>> DesktopAssertionTable::combine(sd_bus_message* reply) {
  const std::vector<SessionBlockers::Blocker> listed = session_.blockers();
  // PowerDevil lists logind's locks as well: an entry of its list whose application and reason
  // some logind lock has is that lock again. Whether each was seen, by application and reason.
  using Key = std::pair<std::string_view, std::string_view>;
  std::map<Key, bool> seenInLogind;
  for (const SessionBlockers::Blocker& blocker : listed) {
    if (blocker.service == SessionBlockers::kPowerDevil) {
      seenInLogind.emplace(Key(blocker.name, blocker.reason), false);
    }
  }
  const bool gnome = session_.gnomePresent();
  bool sessionHoldsSleep = false;

  std::vector<Inhibition> inhibitions;
  const Status read = forEachInhibitor(reply, [&](const InhibitorEntry& entry) {
    // gnome-session's lock on behalf of the inhibitions in its own list, added below.
    if (gnome && entry.why == kGnomeProxyReason) {
      // A strong one: a weak one lets the person's Suspend through.
      const auto held = inhibitionOf(entry);
      sessionHoldsSleep = sessionHoldsSleep || (held && held->prevents.systemSleep);
      return;
    }
    if (!seenInLogind.empty()) {
      if (auto it = seenInLogind.find(Key(entry.who, entry.why)); it != seenInLogind.end()) {
        it->second = true;
      }
    }
    if (auto inhibition = inhibitionOf(entry)) {
      inhibitions.push_back(std::move(*inhibition));
      return;
    }
    // A weak lock keeps something awake only where the desktop's list shows that it honours it
    // (logind.cpp says why): PowerDevil lists the logind locks it goes by, and no other desktop
    // lists logind's locks at all. The program's own is held beside inhibitions of the desktop's
    // that keep the system up with it: it is there as the program took it.
    if (entry.pid != static_cast<std::uint32_t>(ownPid_) &&
        !seenInLogind.contains(Key(entry.who, entry.why))) {
      return;
    }
    if (auto inhibition = weakInhibitionOf(entry)) inhibitions.push_back(std::move(*inhibition));
  });
  if (!read) return read.error();
  heldBack_ = sessionHoldsSleep && ownLocks_.takesWeakLocks().value_or(false) &&
              std::none_of(listed.begin(), listed.end(), [](const SessionBlockers::Blocker& b) {
                return b.service == SessionBlockers::kGnomeSession && b.system;
              });

  for (const SessionBlockers::Blocker& blocker : listed) {
    if (blocker.service == SessionBlockers::kPowerDevil &&
        seenInLogind.at(Key(blocker.name, blocker.reason))) {
      continue;
    }
    inhibitions.push_back(
        Inhibition{ListedApplication{blocker.service, blocker.name,
                                     blocker.service == SessionBlockers::kGnomeSession},
                   Prevents{blocker.display, blocker.system}, true, blocker.name, blocker.reason});
  }
  return inhibitions;
}

}  // namespace tarnwick
