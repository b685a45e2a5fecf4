// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "engine/inhibition.hpp"

namespace tarnwick {

// The two ways to keep the computer awake. A mode's raw value is at once its menu title, its
// stored form in the settings and its text in the log line and the lock's reason.
class SleepPreventionMode {
 public:
  enum Case : unsigned char { displaySleep, idleSleep };

  constexpr SleepPreventionMode(Case c) : case_(c) {}  // NOLINT(google-explicit-constructor)

  // The mode whose raw value is exactly `rawValue` (case-sensitive, nothing trimmed), or none.
  static constexpr std::optional<SleepPreventionMode> fromRawValue(std::string_view rawValue);

  static const std::array<SleepPreventionMode, 2> allCases;

  [[nodiscard]] constexpr std::string_view rawValue() const { return kTable[case_].rawValue; }
  // What the program's own lock keeps from happening in this mode.
  [[nodiscard]] constexpr Prevents prevents() const { return kTable[case_].prevents; }
  // A mode's identity is the mode itself.
  [[nodiscard]] constexpr SleepPreventionMode id() const { return *this; }

  [[nodiscard]] constexpr Case value() const { return case_; }
  friend constexpr bool operator==(SleepPreventionMode, SleepPreventionMode) = default;

 private:
  struct Row {
    std::string_view rawValue;
    Prevents prevents;
  };
  static constexpr std::array<Row, 2> kTable{{
      {"Prevent Display Sleep", Prevents{.displaySleep = true}},
      {"Prevent Idle Sleep", Prevents{.systemSleep = true}},
  }};

  Case case_;
};

inline constexpr std::array<SleepPreventionMode, 2> SleepPreventionMode::allCases{
    SleepPreventionMode::displaySleep, SleepPreventionMode::idleSleep};

constexpr std::optional<SleepPreventionMode> SleepPreventionMode::fromRawValue(
    std::string_view rawValue) {
  for (SleepPreventionMode mode : allCases) {
    if (mode.rawValue() == rawValue) return mode;
  }
  return std::nullopt;
}

}  // namespace tarnwick

// A mode hashes as its raw value does.
template <>
struct std::hash<tarnwick::SleepPreventionMode> {
  std::size_t operator()(tarnwick::SleepPreventionMode mode) const noexcept {
    return std::hash<std::string_view>{}(mode.rawValue());
  }
};
