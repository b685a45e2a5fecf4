#pragma once

// The running program's control interface on the session bus, for the command line and for
// scripts: org.tarnwick.Tarnwick1 at /org/tarnwick/Tarnwick, under the name the session's one
// instance holds. The session bus admits no other user, and nothing here widens it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "engine/error.hpp"
#include "engine/sleep_prevention_mode.hpp"
#include "platform/bus/sd_bus.hpp"
#include "shell/app_delegate.hpp"

namespace tarnwick {

inline constexpr const char* kControlPath = "/org/tarnwick/Tarnwick";
inline constexpr const char* kControlInterface = "org.tarnwick.Tarnwick1";

// The words the interface and the command line use for the modes.
[[nodiscard]] const char* controlModeName(SleepPreventionMode mode);
[[nodiscard]] std::optional<SleepPreventionMode> controlModeNamed(std::string_view name);

class ControlService {
 public:
  // What the methods do, and where the properties come from.
  struct Commands {
    std::function<void()> turnOn;
    std::function<void()> turnOff;
    std::function<void()> toggle;
    std::function<void(SleepPreventionMode)> chooseMode;
    std::function<void(std::chrono::seconds)> turnOnFor;
    std::function<PreventionState()> state;
  };

  // Exports the object on `sessionBus`, which outlives it.
  static Result<std::unique_ptr<ControlService>> create(sd_bus* sessionBus, Commands commands);
  ControlService(const ControlService&) = delete;
  ControlService& operator=(const ControlService&) = delete;

  // Announces the properties that changed since they were last announced.
  void stateChanged();

 private:
  ControlService(sd_bus* bus, Commands commands);

  static const sd_bus_vtable kVtable[];
  static int onTurnOn(sd_bus_message* call, void* userdata, sd_bus_error* error);
  static int onTurnOff(sd_bus_message* call, void* userdata, sd_bus_error* error);
  static int onToggle(sd_bus_message* call, void* userdata, sd_bus_error* error);
  static int onSetMode(sd_bus_message* call, void* userdata, sd_bus_error* error);
  static int onTurnOnFor(sd_bus_message* call, void* userdata, sd_bus_error* error);
  static int onGetProperty(sd_bus* bus, const char* path, const char* interface,
                           const char* property, sd_bus_message* reply, void* userdata,
                           sd_bus_error* error);

  sd_bus* bus_;
  Commands commands_;
  PreventionState announced_;
  sd::Slot object_;
};

}  // namespace tarnwick
