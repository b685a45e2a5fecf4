// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// The command line as a client of the running program's control interface: tarnwick --on,
// --off, --toggle, --mode, --for and --status.

#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/sleep_prevention_mode.hpp"

namespace tarnwick {

struct ControlRequest {
  enum class Action { none, on, off, toggle, status, run, whileProcess };
  Action action = Action::none;
  std::optional<SleepPreventionMode> mode;       // chosen before the action
  std::optional<std::chrono::seconds> duration;  // with Action::on only
  std::vector<std::string> command;              // Action::run's, its name first
  std::string pid;                               // Action::whileProcess's, as given
  // The automatic rules to add and to remove (as normalizedRule gives them), and the battery
  // floor to set (none inside: off), before the action.
  std::vector<std::string> addRules;
  std::vector<std::string> removeRules;
  std::optional<std::optional<int>> batteryFloor;
};

// What the exit statuses of the commands mean.
inline constexpr int kExitOnAndHeld = 0;
inline constexpr int kExitOff = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitOnNotHeld = 3;
inline constexpr int kExitNotRunning = 4;

// "45m", "1h30m", "90s", "2h": numbers each followed by h, m or s, largest unit first, in all
// from one second to a week. None for anything else.
[[nodiscard]] std::optional<std::chrono::seconds> parseDuration(std::string_view text);

// The request the options ask for, or the one line that says what is wrong with them. None when
// the options are not control options at all (--help, --version, nothing).
[[nodiscard]] std::optional<std::variant<ControlRequest, std::string>> parseControlOptions(
    std::span<const std::string_view> options);

// Carries `request` out on the running instance of this session; what a person should read
// goes to `out` (--status) or `err`. Returns the exit status. --run runs the command (with the
// running instance holding the lock for it, or else a lock of its own) and returns the command's
// status, as a shell would: 127 when it cannot be started; a command killed by a signal kills
// the caller with the same signal.
int runControlRequest(const ControlRequest& request, std::FILE* out, std::FILE* err);

}  // namespace tarnwick
