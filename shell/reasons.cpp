// SPDX-License-Identifier: GPL-3.0-or-later

#include "shell/reasons.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarnwick {
namespace {

// Holds the reasons that keep prevention on, and turns automatic rules and the battery floor from
// text into values and back. A held reason counts only while its key is not among the dismissed
// ones; dismissing leaves it in the list, so it stays silent until it ends. set() and remove() end
// reasons, and both then drop dismissals that have no reason left. parseRules() passes each entry
// through normalizedRule() before addRule(), which compares names exactly.
constexpr std::string_view kDesktop = ".desktop";
constexpr std::size_t kLongestId = 255;

// A desktop id as applications install them: letters, digits and "._-+", ending in ".desktop".
bool plausibleId(std::string_view id) {
  // The suffix alone is no id, and the 255 characters include it.
  if (id.size() <= kDesktop.size() || id.size() > kLongestId || !id.ends_with(kDesktop)) {
    return false;
  }
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '+';
  });
}

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// `now` is the full list for this kind: with a and b held, passing b and c ends a, keeps b and
// appends c. An empty list ends the whole kind; other kinds stay.
void Reasons::set(Reason::Kind kind, std::vector<Reason> now) {
  // Those that go on keep their place; those that start come last.
  std::erase_if(holding_, [kind, &now](const Reason& held) {
    return held.kind == kind && std::none_of(now.begin(), now.end(), [&held](const Reason& r) {
             return r.key == held.key;
           });
  });
  for (Reason& reason : now) {
    reason.kind = kind;
    add(std::move(reason));
  }
  forgetEnded();
}

void Reasons::add(Reason reason) {
  // Keys are compared without the kind, so they must be unique across kinds, or one reason would
  // replace another.
  const auto same = [&reason](const Reason& held) { return held.key == reason.key; };
  if (const auto it = std::find_if(holding_.begin(), holding_.end(), same); it != holding_.end()) {
    *it = std::move(reason);
    return;
  }
  holding_.push_back(std::move(reason));
}

void Reasons::remove(std::string_view key) {
  std::erase_if(holding_, [key](const Reason& reason) { return reason.key == key; });
  forgetEnded();
}

void Reasons::dismissAll() {
  // Only what holds now is silenced; a reason that starts later under a new key counts again.
  for (const Reason& reason : holding_) dismissed_.insert(reason.key);
}

std::vector<Reason> Reasons::counting() const {
  std::vector<Reason> reasons;
  for (const Reason& reason : holding_) {
    if (!dismissed_.contains(reason.key)) reasons.push_back(reason);
  }
  return reasons;
}

bool Reasons::any() const {
  // Must apply the same test as counting(), so that this is true exactly when that list is not
  // empty.
  return std::any_of(holding_.begin(), holding_.end(),
                     [this](const Reason& reason) { return !dismissed_.contains(reason.key); });
}

// A reason that ended is forgotten: when it holds again, it is a new one.
void Reasons::forgetEnded() {
  std::erase_if(dismissed_, [this](const std::string& key) {
    return std::none_of(holding_.begin(), holding_.end(),
                        [&key](const Reason& reason) { return reason.key == key; });
  });
}

std::optional<std::string> normalizedRule(std::string_view text) {
  text = trimmed(text);
  if (text == kMediaRule) return std::string(kMediaRule);
  if (!text.starts_with(kApplicationRulePrefix)) return std::nullopt;
  std::string id(text.substr(kApplicationRulePrefix.size()));
  // "app:firefox-esr" and "app:firefox-esr.desktop" become one rule. A bare "app:" becomes
  // ".desktop", which plausibleId() refuses.
  if (!id.ends_with(kDesktop)) id += kDesktop;
  if (!plausibleId(id)) return std::nullopt;
  return std::string(kApplicationRulePrefix) + id;
}

AutomaticRules parseRules(std::string_view stored, std::vector<std::string>& ignored) {
  AutomaticRules rules;
  while (!stored.empty()) {
    const std::size_t end = stored.find(';');
    const std::string_view entry = trimmed(stored.substr(0, end));
    // Without the npos case, end + 1 would wrap to 0 and the last entry would be read forever.
    stored = end == std::string_view::npos ? std::string_view{} : stored.substr(end + 1);
    if (entry.empty()) continue;
    if (const auto rule = normalizedRule(entry)) {
      (void)addRule(rules, *rule);
    } else {
      ignored.emplace_back(entry);
    }
  }
  return rules;
}

std::vector<std::string> ruleNames(const AutomaticRules& rules) {
  std::vector<std::string> names;
  if (rules.media) names.emplace_back(kMediaRule);
  for (const std::string& id : rules.applications) {
    names.push_back(std::string(kApplicationRulePrefix) + id);
  }
  return names;
}

std::string formatRules(const AutomaticRules& rules) {
  std::string text;
  for (const std::string& name : ruleNames(rules)) {
    if (!text.empty()) text += ';';
    text += name;
  }
  return text;
}

bool addRule(AutomaticRules& rules, const std::string& name) {
  // exchange() yields the old value, so this is true only when the rule was off before.
  if (name == kMediaRule) return !std::exchange(rules.media, true);
  if (!name.starts_with(kApplicationRulePrefix)) return false;
  const std::string id = name.substr(kApplicationRulePrefix.size());
  if (std::find(rules.applications.begin(), rules.applications.end(), id) !=
      rules.applications.end()) {
    return false;
  }
  rules.applications.push_back(id);
  return true;
}

bool removeRule(AutomaticRules& rules, const std::string& name) {
  if (name == kMediaRule) return std::exchange(rules.media, false);
  if (!name.starts_with(kApplicationRulePrefix)) return false;
  const std::string id = name.substr(kApplicationRulePrefix.size());
  return std::erase(rules.applications, id) > 0;
}

std::optional<int> parseBatteryFloor(std::string_view text) {
  text = trimmed(text);
  if (text.ends_with('%')) text = trimmed(text.substr(0, text.size() - 1));
  // Two characters at most, so the sum cannot overflow: "20 %" gives 20, "05" gives 5, "100" gives
  // none.
  if (text.empty() || text.size() > 2) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 99) return std::nullopt;
  return value;
}

bool pausedForBattery(const std::optional<int>& floor, bool onBattery,
                      const std::optional<double>& percentage) {
  // An unknown or non-finite charge never pauses.
  if (!floor || !onBattery || !percentage || !std::isfinite(*percentage)) return false;
  // Strictly below: with a floor of 20, 19.9 pauses and 20.0 does not.
  return *percentage < *floor;
}

}  // namespace tarnwick
