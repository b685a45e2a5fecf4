// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// The running program's control interface on the session bus, for the command line and for
// scripts: org.tarnwick.Tarnwick1 at /org/tarnwick/Tarnwick, under the name the session's one
// instance holds. The session bus admits no other user, and nothing here widens it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/sleep_prevention_mode.hpp"
#include "platform/bus/sd_bus.hpp"
#include "platform/control/processes.hpp"
#include "shell/app_delegate.hpp"

namespace tarnwick {

inline constexpr const char* kControlPath = "/org/tarnwick/Tarnwick";
inline constexpr const char* kControlInterface = "org.tarnwick.Tarnwick1";

// The words the interface and the command line use for the modes.
[[nodiscard]] const char* controlModeName(SleepPreventionMode mode);
[[nodiscard]] std::optional<SleepPreventionMode> controlModeNamed(std::string_view name);

// Why prevention is on, as the interface's Reasons says: ("person" or "period", "") for the
// person's own on, then ("command", "process", "application" or "media", its name) for each
// other reason.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> reasonsOf(
    const PreventionState& state);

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
    // A process that keeps prevention on while it runs: its reason's key, and the end of it.
    std::function<std::string(Reason::Kind, std::string)> processStarted;
    std::function<void(const std::string&)> processEnded;
    // The automatic rules: whether anything changed.
    std::function<bool(const std::string&)> addRule;
    std::function<bool(const std::string&)> removeRule;
    std::function<void(std::optional<int>)> setBatteryFloor;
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
  static int onKeepOnWhile(sd_bus_message* call, void* userdata, sd_bus_error* error);
  static int onAddRule(sd_bus_message* call, void* userdata, sd_bus_error* error);
  static int onRemoveRule(sd_bus_message* call, void* userdata, sd_bus_error* error);
  static int onSetBatteryFloor(sd_bus_message* call, void* userdata, sd_bus_error* error);
  static int changeRule(sd_bus_message* call, void* userdata, sd_bus_error* error, bool adding);
  static int onGetProperty(sd_bus* bus, const char* path, const char* interface,
                           const char* property, sd_bus_message* reply, void* userdata,
                           sd_bus_error* error);

  sd_bus* bus_;
  Commands commands_;
  PreventionState announced_;
  ProcessWatches processes_;
  sd::Slot object_;
};

}  // namespace tarnwick
