#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/display_text.hpp"
#include "engine/power_assertion_manager.hpp"

namespace tarnwick {
namespace {

constexpr std::array<std::string_view, 2> kDisplayAssertionTypes{"NoDisplaySleepAssertion",
                                                                 "PreventUserIdleDisplaySleep"};
constexpr std::array<std::string_view, 3> kSystemAssertionTypes{
    "NoIdleSleepAssertion", "PreventUserIdleSystemSleep", "PreventSystemSleep"};
constexpr std::string_view kPowerdPrefix = "Powerd - ";

bool contains(const auto& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

const AssertionValue* find(const AssertionDictionary& assertion, std::string_view key) {
  for (const auto& [name, value] : assertion) {
    if (name == key) return &value;
  }
  return nullptr;
}

const std::string* text(const AssertionDictionary& assertion, std::string_view key) {
  const AssertionValue* value = find(assertion, key);
  return value ? std::get_if<std::string>(value) : nullptr;
}

// The value under `key` when it is a number whose value is exactly an integer.
std::optional<double> integer(const AssertionDictionary& assertion, std::string_view key) {
  const AssertionValue* value = find(assertion, key);
  if (value == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(value)) {
    if (std::isfinite(*d) && std::trunc(*d) == *d) return *d;
  }
  return std::nullopt;
}

}  // namespace

std::vector<PowerAssertionManager::ExternalBlocker> PowerAssertionManager::externalBlockers(
    const AssertionSnapshot& snapshot, std::int32_t ownPid, const ApplicationLookup& applications,
    const Collator& collator) {
  constexpr std::string_view kType = "AssertType";
  constexpr std::string_view kLevel = "AssertLevel";
  constexpr std::string_view kName = "AssertName";
  constexpr std::string_view kDetails = "Details";

  // One record per process and title, where titles that are canonically equivalent are the
  // same. The order of the table is of no consequence.
  std::map<std::pair<std::int32_t, std::string>, ExternalBlocker> merged;
  // Each process's application, looked up once, when the first of its assertions passes.
  std::unordered_map<std::int32_t, std::shared_ptr<RunningApplication>> appOf;

  for (const SnapshotEntry& entry : snapshot) {
    if (!entry.pid || !entry.assertions) continue;
    const std::int32_t pid = *entry.pid;
    if (pid == ownPid) continue;

    for (const AssertionDictionary& assertion : *entry.assertions) {
      const std::string* typeText = text(assertion, kType);
      const std::string_view type = typeText ? std::string_view(*typeText) : std::string_view();
      const bool display = contains(kDisplayAssertionTypes, type);
      if (!display && !contains(kSystemAssertionTypes, type)) continue;

      if (auto level = integer(assertion, kLevel); level && *level != kAssertionLevelOn) continue;

      const std::string* name = text(assertion, kName);
      if (name && name->starts_with(kPowerdPrefix)) continue;

      auto [known, added] = appOf.try_emplace(pid);
      if (added) known->second = applications.runningApplication(pid);
      std::shared_ptr<RunningApplication> app = known->second;

      // Other programs' words, as one short line each; one with nothing to show counts as
      // missing.
      std::string title;
      if (const std::string* details = text(assertion, kDetails)) title = displayText(*details);
      if (title.empty() && name) title = displayText(*name);
      if (title.empty() && app) title = displayText(app->localizedName().value_or(""));
      if (title.empty()) title = "PID " + std::to_string(pid);

      auto key = std::make_pair(pid, collator.canonical(title));
      auto stored = merged.find(key);
      const bool preventsDisplaySleep =
          display || (stored != merged.end() && stored->second.preventsDisplaySleep);
      ExternalBlocker blocker{std::move(title), std::move(app), preventsDisplaySleep};
      if (stored != merged.end()) {
        stored->second = std::move(blocker);
      } else {
        merged.emplace(std::move(key), std::move(blocker));
      }
    }
  }

  std::vector<ExternalBlocker> blockers;
  blockers.reserve(merged.size());
  for (auto& [key, blocker] : merged) blockers.push_back(std::move(blocker));
  std::stable_sort(blockers.begin(), blockers.end(),
                   [&collator](const ExternalBlocker& a, const ExternalBlocker& b) {
                     return collator.compare(a.title, b.title) < 0;
                   });
  return blockers;
}

}  // namespace tarnwick
