// SPDX-License-Identifier: GPL-3.0-or-later

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "engine/display_text.hpp"
#include "engine/power_assertion_manager.hpp"

namespace tarnwick {
namespace {

// The title an inhibition is shown under, the first of the choices that shows something once
// made one short line; empty when none does.
std::string titleOf(const Inhibition& inhibition, const RunningApplication* app) {
  const auto appName = [app] {
    return app != nullptr ? displayText(app->localizedName().value_or("")) : std::string();
  };
  const auto* listed = std::get_if<ListedApplication>(&inhibition.owner);
  // A desktop entry id says little; the application's own name says more, when it has one.
  if (listed != nullptr && listed->desktopId) {
    std::string title = appName();
    return title.empty() ? displayText(inhibition.who) : title;
  }
  std::string title = displayText(inhibition.who);
  if (title.empty()) title = appName();
  if (const auto* process = std::get_if<ProcessOwner>(&inhibition.owner);
      title.empty() && process != nullptr) {
    title = "PID " + std::to_string(process->pid);
  }
  return title;
}

}  // namespace

std::vector<PowerAssertionManager::ExternalBlocker> PowerAssertionManager::externalBlockers(
    const std::vector<Inhibition>& table, std::int32_t ownPid,
    const ApplicationLookup& applications, const Collator& collator) {
  // One record per owner and title, where titles that are canonically equivalent are the same.
  // The order of the table is of no consequence but for which of two equivalent titles shows:
  // the later one.
  std::map<std::pair<Owner, std::string>, ExternalBlocker> merged;
  // Each owner's application, looked up once, when the first of its inhibitions passes.
  std::map<Owner, std::shared_ptr<RunningApplication>> appOf;

  for (const Inhibition& inhibition : table) {
    if (!keepsAwake(inhibition.prevents, inhibition.blocks)) continue;
    const auto* process = std::get_if<ProcessOwner>(&inhibition.owner);
    if (process != nullptr && process->pid == ownPid) continue;

    auto known = appOf.find(inhibition.owner);
    if (known == appOf.end()) {
      std::shared_ptr<RunningApplication> app;
      if (process != nullptr) {
        app = applications.runningApplication(process->pid);
      } else if (const auto& listed = std::get<ListedApplication>(inhibition.owner);
                 listed.desktopId) {
        app = applications.applicationWithDesktopId(listed.name);
      }
      known = appOf.emplace(inhibition.owner, std::move(app)).first;
    }
    const std::shared_ptr<RunningApplication>& app = known->second;

    std::string title = titleOf(inhibition, app.get());
    if (title.empty()) continue;
    auto key = std::make_pair(inhibition.owner, collator.canonical(title));
    auto stored = merged.find(key);
    const bool preventsDisplaySleep =
        inhibition.prevents.displaySleep ||
        (stored != merged.end() && stored->second.preventsDisplaySleep);
    ExternalBlocker blocker{std::move(title), app, preventsDisplaySleep};
    if (stored != merged.end()) {
      stored->second = std::move(blocker);
    } else {
      merged.emplace(std::move(key), std::move(blocker));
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
