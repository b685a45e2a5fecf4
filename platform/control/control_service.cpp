// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/control/control_service.hpp"

#include <fcntl.h>

#include <cerrno>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "engine/display_text.hpp"
#include "platform/bus/read.hpp"

namespace tarnwick {
namespace {

// Serves the D-Bus object through which other programs on the session bus read and change sleep
// prevention. A call passes from the vtable to a static handler, which gets the service back from
// userdata, checks the arguments and calls into commands_; a property read takes a new snapshot
// from commands_.state(). The service keeps no state to answer from, only announced_, the snapshot
// that changes are measured against, and the watches on processes named by callers.
// PropertiesChanged goes out only from stateChanged(), which has to be called after the state
// changes.
constexpr auto kEmitsChange = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;

// Cuts the end time to whole seconds, the form in which Until is sent: 100.9 s after the epoch
// becomes 100. Zero stands for no end time, and a time at or before the epoch gives zero too, so
// the unsigned cast never sees a negative count.
std::uint64_t untilSeconds(const PreventionState& state) {
  if (!state.until) return 0;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(state.until->time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

const char* reasonKindName(Reason::Kind kind) {
  switch (kind) {
    case Reason::Kind::command:
      return "command";
    case Reason::Kind::process:
      return "process";
    case Reason::Kind::application:
      return "application";
    case Reason::Kind::media:
      return "media";
  }
  // A kind that the switch does not list comes out as an empty word.
  return "";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> reasonsOf(const PreventionState& state) {
  std::vector<std::pair<std::string, std::string>> reasons;
  // The person's own reason comes first and has no name. With an end time and one media reason
  // named Firefox, the list is ("period", ""), ("media", "Firefox").
  if (state.byPerson) reasons.emplace_back(state.until ? "period" : "person", "");
  for (const Reason& reason : state.reasons) {
    reasons.emplace_back(reasonKindName(reason.kind), reason.name);
  }
  return reasons;
}

// Must stay the inverse of controlModeNamed(), so that a Mode value read from the bus can be given
// back to SetMode.
const char* controlModeName(SleepPreventionMode mode) {
  return mode == SleepPreventionMode::displaySleep ? "display" : "idle";
}

// Matches the exact lower-case words: "Display" gives nullopt, which onSetMode answers with an
// invalid-arguments error.
std::optional<SleepPreventionMode> controlModeNamed(std::string_view name) {
  if (name == "display") return SleepPreventionMode::displaySleep;
  if (name == "idle") return SleepPreventionMode::idleSleep;
  return std::nullopt;
}

// Every property shares one getter, which tells them apart by name. The offset of 0 makes sd-bus
// hand that getter the service pointer unchanged, and the flag promises clients a signal on
// change, so a property added here needs a comparison in stateChanged() as well as a branch in
// onGetProperty().
#define TARNWICK_PROPERTY(name, signature) \
  SD_BUS_PROPERTY(name, signature, &ControlService::onGetProperty, 0, kEmitsChange)

// Who may call is the session bus's rule: it admits its own user only (sd-bus itself checks
// nothing per method on a user's bus).
const sd_bus_vtable ControlService::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("TurnOn", "", "", &ControlService::onTurnOn, 0),
    SD_BUS_METHOD("TurnOff", "", "", &ControlService::onTurnOff, 0),
    SD_BUS_METHOD("Toggle", "", "", &ControlService::onToggle, 0),
    SD_BUS_METHOD_WITH_ARGS("SetMode", SD_BUS_ARGS("s", mode), SD_BUS_NO_RESULT,
                            &ControlService::onSetMode, 0),
    SD_BUS_METHOD_WITH_ARGS("TurnOnFor", SD_BUS_ARGS("t", seconds), SD_BUS_NO_RESULT,
                            &ControlService::onTurnOnFor, 0),
    TARNWICK_PROPERTY("Enabled", "b"),
    TARNWICK_PROPERTY("Mode", "s"),
    TARNWICK_PROPERTY("Held", "b"),
    TARNWICK_PROPERTY("Until", "t"),
    SD_BUS_METHOD_WITH_ARGS("KeepOnWhile", SD_BUS_ARGS("h", process, "s", name, "b", command),
                            SD_BUS_NO_RESULT, &ControlService::onKeepOnWhile, 0),
    SD_BUS_METHOD_WITH_ARGS("AddRule", SD_BUS_ARGS("s", rule), SD_BUS_RESULT("b", changed),
                            &ControlService::onAddRule, 0),
    SD_BUS_METHOD_WITH_ARGS("RemoveRule", SD_BUS_ARGS("s", rule), SD_BUS_RESULT("b", changed),
                            &ControlService::onRemoveRule, 0),
    SD_BUS_METHOD_WITH_ARGS("SetBatteryFloor", SD_BUS_ARGS("u", percent), SD_BUS_NO_RESULT,
                            &ControlService::onSetBatteryFloor, 0),
    TARNWICK_PROPERTY("Reasons", "a(ss)"),
    TARNWICK_PROPERTY("Paused", "b"),
    TARNWICK_PROPERTY("Battery", "d"),
    TARNWICK_PROPERTY("Rules", "as"),
    TARNWICK_PROPERTY("BatteryFloor", "u"),
    SD_BUS_VTABLE_END};

// The initializers rely on the order of the members: announced_ calls commands_.state(), so
// commands_ must be built first and its state function must be set. The bus has to be attached to
// its event loop already, because the process watches take the loop from it here.
ControlService::ControlService(sd_bus* bus, Commands commands)
    : bus_(bus),
      commands_(std::move(commands)),
      announced_(commands_.state()),
      processes_(sd_bus_get_event(bus), [this](const std::string& key) {
        if (commands_.processEnded) commands_.processEnded(key);
      }) {}

Result<std::unique_ptr<ControlService>> ControlService::create(sd_bus* sessionBus,
                                                               Commands commands) {
  // On the heap because sd-bus keeps the raw address as userdata, and the watch callback captures
  // it too; the object must stay where it is for as long as it is exported.
  std::unique_ptr<ControlService> service(new ControlService(sessionBus, std::move(commands)));
  sd_bus_slot* slot = nullptr;
  if (int r = sd_bus_add_object_vtable(sessionBus, &slot, kControlPath, kControlInterface, kVtable,
                                       service.get());
      r < 0) {
    return errnoError(r, "exporting the control interface");
  }
  service->object_.reset(slot);
  return service;
}

// Compares the present state with announced_ and emits one signal naming what differs. Only names
// are passed: sd-bus calls onGetProperty() for the values, so the signal carries what a client
// would read at that moment.
void ControlService::stateChanged() {
  const PreventionState now = commands_.state();
  std::vector<std::string> names;
  if (now.enabled != announced_.enabled) names.emplace_back("Enabled");
  if (now.mode != announced_.mode) names.emplace_back("Mode");
  if (now.held != announced_.held) names.emplace_back("Held");
  // Compared as sent, not as stored: an end time that moves from 100.2 s to 100.9 s is 100 both
  // times and is not announced.
  if (untilSeconds(now) != untilSeconds(announced_)) names.emplace_back("Until");
  // The reasons depend on the end time too. When the person's untimed on gains an end, "person"
  // turns into "period", and both Until and Reasons are announced.
  if (reasonsOf(now) != reasonsOf(announced_)) names.emplace_back("Reasons");
  if (now.paused != announced_.paused) names.emplace_back("Paused");
  if (now.battery != announced_.battery) names.emplace_back("Battery");
  if (ruleNames(now.rules) != ruleNames(announced_.rules)) names.emplace_back("Rules");
  if (now.rules.batteryFloor != announced_.rules.batteryFloor) names.emplace_back("BatteryFloor");
  // Stored before the early return, so the next comparison starts from this state even when
  // nothing was worth announcing.
  announced_ = now;
  if (names.empty()) return;
  std::vector<char*> list;
  list.reserve(names.size() + 1);
  // The list borrows the characters of the strings in names, which must therefore stay unchanged
  // until the signal has been emitted.
  for (std::string& name : names) list.push_back(name.data());
  // sd-bus finds the end of the list by this null pointer.
  list.push_back(nullptr);
  (void)sd_bus_emit_properties_changed_strv(bus_, kControlPath, kControlInterface, list.data());
}

int ControlService::onTurnOn(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<ControlService*>(userdata);
  return sd::guarded(error, [&] {
    self->commands_.turnOn();
    return sd_bus_reply_method_return(call, "");
  });
}

int ControlService::onTurnOff(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<ControlService*>(userdata);
  return sd::guarded(error, [&] {
    self->commands_.turnOff();
    return sd_bus_reply_method_return(call, "");
  });
}

int ControlService::onToggle(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<ControlService*>(userdata);
  return sd::guarded(error, [&] {
    self->commands_.toggle();
    return sd_bus_reply_method_return(call, "");
  });
}

int ControlService::onSetMode(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<ControlService*>(userdata);
  return sd::guarded(error, [&] {
    std::string_view name;
    if (int r = sd::read(call, name); r < 0) return r;
    const auto mode = controlModeNamed(name);
    if (!mode) {
      return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS,
                              "the mode is \"display\" or \"idle\"");
    }
    self->commands_.chooseMode(*mode);
    return sd_bus_reply_method_return(call, "");
  });
}

int ControlService::onTurnOnFor(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<ControlService*>(userdata);
  return sd::guarded(error, [&] {
    std::uint64_t seconds = 0;
    if (int r = sd::read(call, seconds); r < 0) return r;
    // Checked while still unsigned, before the conversion to std::chrono::seconds, so that a huge
    // count cannot turn into a negative period. A period of exactly kLongestPeriod is accepted.
    if (seconds == 0 || seconds > static_cast<std::uint64_t>(AppDelegate::kLongestPeriod.count())) {
      return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS,
                              "a period lasts from one second to a week");
    }
    self->commands_.turnOnFor(std::chrono::seconds(seconds));
    return sd_bus_reply_method_return(call, "");
  });
}

// Keeps prevention on until the process behind the caller's pidfd ends. Everything that can refuse
// the call is tried before the reason is added, except the watch itself, whose failure takes the
// reason back.
int ControlService::onKeepOnWhile(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<ControlService*>(userdata);
  return sd::guarded(error, [&] {
    int fd = -1;
    const char* given = nullptr;
    int command = 0;
    if (int r = sd_bus_message_read(call, "hsb", &fd, &given, &command); r < 0) return r;
    const auto pid = ownProcessOf(fd);
    if (!pid)
      return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, pid.error().message.c_str());
    // Asked before processStarted(), so that a refused call leaves no reason behind; watch()
    // checks the same limit again.
    if (self->processes_.full()) {
      return sd_bus_error_set(error, SD_BUS_ERROR_LIMITS_EXCEEDED,
                              "Tarnwick keeps the computer awake for as many processes as it can");
    }
    // The fd belongs to the message: the watch keeps a copy of its own.
    UniqueFd kept(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    // sd-bus turns a negative errno returned by a handler into an error reply to the caller.
    if (!kept) return -errno;
    // The name falls back in steps: the caller's words if anything showable is left of them, then
    // the process's own short name, then its number, as in "process 4321".
    std::string name = displayText(given, 64);
    if (name.empty()) name = processName(*pid);
    if (name.empty()) name = "process " + std::to_string(*pid);
    // The key ties the reason to its watch: the same string comes back through processEnded() when
    // the process ends.
    const std::string key = self->commands_.processStarted(
        command != 0 ? Reason::Kind::command : Reason::Kind::process, std::move(name));
    if (Status watched = self->processes_.watch(std::move(kept), key); !watched) {
      // Without a watch nothing would report the end of the process, and its reason would stay on.
      self->commands_.processEnded(key);
      return watched.error().code;
    }
    return sd_bus_reply_method_return(call, "");
  });
}

int ControlService::onAddRule(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  return changeRule(call, userdata, error, true);
}

int ControlService::onRemoveRule(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  return changeRule(call, userdata, error, false);
}

// Adding and removing share the normalization, so both hand commands_ a rule in the same form. The
// reply says whether the set of rules changed, which is not an error when it did not.
int ControlService::changeRule(sd_bus_message* call, void* userdata, sd_bus_error* error,
                               bool adding) {
  auto* self = static_cast<ControlService*>(userdata);
  return sd::guarded(error, [&] {
    std::string_view text;
    if (int r = sd::read(call, text); r < 0) return r;
    const auto rule = normalizedRule(text);
    if (!rule) {
      return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS,
                              "a rule is media or app: and a desktop id, as in app:firefox-esr");
    }
    const bool changed =
        adding ? self->commands_.addRule(*rule) : self->commands_.removeRule(*rule);
    return sd_bus_reply_method_return(call, "b", changed ? 1 : 0);
  });
}

int ControlService::onSetBatteryFloor(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<ControlService*>(userdata);
  return sd::guarded(error, [&] {
    std::uint32_t percent = 0;
    if (int r = sd::read(call, percent); r < 0) return r;
    // Being unsigned, the value needs only an upper bound, which also keeps the cast to int below
    // in range.
    if (percent > 99) {
      return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS,
                              "the battery floor is a percentage from 1 to 99, or 0 for none");
    }
    // Zero becomes nullopt, meaning no floor, while 20 becomes a floor of 20; onGetProperty() maps
    // nullopt back to 0.
    self->commands_.setBatteryFloor(percent == 0 ? std::nullopt
                                                 : std::optional(static_cast<int>(percent)));
    return sd_bus_reply_method_return(call, "");
  });
}

// Answers both clients' reads and the values sd-bus gathers for a change signal. The type string
// of each append must match the signature in kVtable.
int ControlService::onGetProperty(sd_bus*, const char*, const char*, const char* property,
                                  sd_bus_message* reply, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<ControlService*>(userdata);
  return sd::guarded(error, [&]() -> int {
    const PreventionState state = self->commands_.state();
    const std::string_view name = property;
    // sd-bus reads a "b" from the variable arguments as an int, hence 1 or 0.
    if (name == "Enabled") return sd_bus_message_append(reply, "b", state.enabled ? 1 : 0);
    if (name == "Mode") return sd_bus_message_append(reply, "s", controlModeName(state.mode));
    if (name == "Held") return sd_bus_message_append(reply, "b", state.held ? 1 : 0);
    if (name == "Until") return sd_bus_message_append(reply, "t", untilSeconds(state));
    if (name == "Paused") return sd_bus_message_append(reply, "b", state.paused ? 1 : 0);
    // A D-Bus double has no empty value, so -1 tells clients that there is no battery level.
    if (name == "Battery") return sd_bus_message_append(reply, "d", state.battery.value_or(-1.0));
    if (name == "BatteryFloor") {
      return sd_bus_message_append(
          reply, "u", static_cast<std::uint32_t>(state.rules.batteryFloor.value_or(0)));
    }
    if (name == "Reasons") {
      // With no reasons the container is still opened and closed, which sends an empty array of
      // the promised type.
      if (int r = sd_bus_message_open_container(reply, 'a', "(ss)"); r < 0) return r;
      for (const auto& [kind, words] : reasonsOf(state)) {
        if (int r = sd_bus_message_append(reply, "(ss)", kind.c_str(), words.c_str()); r < 0) {
          return r;
        }
      }
      return sd_bus_message_close_container(reply);
    }
    if (name == "Rules") {
      if (int r = sd_bus_message_open_container(reply, 'a', "s"); r < 0) return r;
      for (const std::string& rule : ruleNames(state.rules)) {
        if (int r = sd_bus_message_append(reply, "s", rule.c_str()); r < 0) return r;
      }
      return sd_bus_message_close_container(reply);
    }
    // Also where a property ends up that is in kVtable but has no branch above.
    return sd_bus_error_setf(error, SD_BUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  });
}

}  // namespace tarnwick
