#include "platform/control/control_service.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bus/read.hpp"

namespace tarnwick {
namespace {

constexpr auto kEmitsChange = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;

std::uint64_t untilSeconds(const PreventionState& state) {
  if (!state.until) return 0;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(state.until->time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

const char* controlModeName(SleepPreventionMode mode) {
  return mode == SleepPreventionMode::displaySleep ? "display" : "idle";
}

std::optional<SleepPreventionMode> controlModeNamed(std::string_view name) {
  if (name == "display") return SleepPreventionMode::displaySleep;
  if (name == "idle") return SleepPreventionMode::idleSleep;
  return std::nullopt;
}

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
    SD_BUS_VTABLE_END};

ControlService::ControlService(sd_bus* bus, Commands commands)
    : bus_(bus), commands_(std::move(commands)), announced_(commands_.state()) {}

Result<std::unique_ptr<ControlService>> ControlService::create(sd_bus* sessionBus,
                                                               Commands commands) {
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

void ControlService::stateChanged() {
  const PreventionState now = commands_.state();
  std::vector<std::string> names;
  if (now.enabled != announced_.enabled) names.emplace_back("Enabled");
  if (now.mode != announced_.mode) names.emplace_back("Mode");
  if (now.held != announced_.held) names.emplace_back("Held");
  if (untilSeconds(now) != untilSeconds(announced_)) names.emplace_back("Until");
  announced_ = now;
  if (names.empty()) return;
  std::vector<char*> list;
  list.reserve(names.size() + 1);
  for (std::string& name : names) list.push_back(name.data());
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
    if (seconds == 0 || seconds > static_cast<std::uint64_t>(AppDelegate::kLongestPeriod.count())) {
      return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS,
                              "a period lasts from one second to a week");
    }
    self->commands_.turnOnFor(std::chrono::seconds(seconds));
    return sd_bus_reply_method_return(call, "");
  });
}

int ControlService::onGetProperty(sd_bus*, const char*, const char*, const char* property,
                                  sd_bus_message* reply, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<ControlService*>(userdata);
  return sd::guarded(error, [&]() -> int {
    const PreventionState state = self->commands_.state();
    const std::string_view name = property;
    if (name == "Enabled") return sd_bus_message_append(reply, "b", state.enabled ? 1 : 0);
    if (name == "Mode") return sd_bus_message_append(reply, "s", controlModeName(state.mode));
    if (name == "Held") return sd_bus_message_append(reply, "b", state.held ? 1 : 0);
    if (name == "Until") return sd_bus_message_append(reply, "t", untilSeconds(state));
    return sd_bus_error_setf(error, SD_BUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  });
}

}  // namespace tarnwick
