// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// Why prevention is on besides the person's own switch: a command or a process that runs, an
// application that runs, media that plays; and the rules that make some of them count.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// One reason that holds now.
struct Reason {
  enum class Kind { command, process, application, media };
  Kind kind = Kind::command;
  // What makes it this reason and no other, for as long as it holds.
  std::string key;
  // As the person reads it: "make", "Firefox".
  std::string name;
  friend bool operator==(const Reason&, const Reason&) = default;
};

// The reasons that hold, and those the person turned off. The person's off wins over every reason
// that holds at that moment, each until it ends: one that starts afterwards, or again, counts.
class Reasons {
 public:
  // All reasons of `kind` from now on are `now`.
  void set(Reason::Kind kind, std::vector<Reason> now);
  void add(Reason reason);
  void remove(std::string_view key);
  // Every reason that holds now is turned off.
  void dismissAll();
  // The reasons that hold and were not turned off, in the order they came.
  [[nodiscard]] std::vector<Reason> counting() const;
  [[nodiscard]] bool any() const;

 private:
  void forgetEnded();
  std::vector<Reason> holding_;
  std::set<std::string, std::less<>> dismissed_;
};

// The rules the person set, kept in the settings file.
struct AutomaticRules {
  bool media = false;                     // on while media plays
  std::vector<std::string> applications;  // on while one of these runs (desktop ids)
  std::optional<int> batteryFloor;        // paused on battery below this percentage
  friend bool operator==(const AutomaticRules&, const AutomaticRules&) = default;
};

// "media" and "app:DESKTOP-ID", as the command line and the settings file write the rules.
inline constexpr std::string_view kMediaRule = "media";
inline constexpr std::string_view kApplicationRulePrefix = "app:";

// The rule `text` names, checked: "media", or "app:" and a plausible desktop id (a name ending in
// ".desktop", which is added when missing). None for anything else.
[[nodiscard]] std::optional<std::string> normalizedRule(std::string_view text);

// The rules as stored: their names joined by ';'. Entries that name no rule go into `ignored`.
[[nodiscard]] AutomaticRules parseRules(std::string_view stored, std::vector<std::string>& ignored);
[[nodiscard]] std::string formatRules(const AutomaticRules& rules);
// The rules' names, media first, then the applications in the order they were added.
[[nodiscard]] std::vector<std::string> ruleNames(const AutomaticRules& rules);
// Adds or removes the rule `name` (as normalizedRule gives it); whether anything changed.
bool addRule(AutomaticRules& rules, const std::string& name);
bool removeRule(AutomaticRules& rules, const std::string& name);

// A battery floor as stored or asked for: a whole percentage from 1 to 99; none for anything else.
[[nodiscard]] std::optional<int> parseBatteryFloor(std::string_view text);

// Whether prevention pauses for the battery: on battery, and its charge below the floor.
[[nodiscard]] bool pausedForBattery(const std::optional<int>& floor, bool onBattery,
                                    const std::optional<double>& percentage);

}  // namespace tarnwick
