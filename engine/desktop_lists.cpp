// SPDX-License-Identifier: GPL-3.0-or-later

#include "engine/desktop_lists.hpp"

#include <algorithm>

#include "engine/power_assertion_manager.hpp"
#include "engine/sleep_prevention_mode.hpp"

namespace tarnwick {

bool isOwn(const DesktopListEntry& entry) {
  const std::string_view prefix = PowerAssertionManager::kNamePrefix;
  return entry.name == kOwnApplication &&
         (entry.reason.empty() || std::string_view(entry.reason).starts_with(prefix));
}

bool isOwnDisplay(const DesktopListEntry& entry) {
  const SleepPreventionMode display = SleepPreventionMode::displaySleep;
  return isOwn(entry) && std::string_view(entry.reason).ends_with(display.rawValue());
}

bool isAnothers(const DesktopListEntry& entry) {
  return (entry.display || entry.system) && !entry.name.empty() && !isOwn(entry);
}

void noteTaking(SeenTakings& seen, std::string_view application, std::string_view reason,
                bool screen) {
  if (seen.size() >= kDesktopListLimit) {
    std::erase_if(seen, [](const auto& taking) { return !taking.second.listed; });
    if (seen.size() >= kDesktopListLimit) return;
  }
  SeenTaking& taking = seen[ListedAs(application, reason)];
  taking.screen = taking.screen || screen;
}

KdeJudged judgeKdeList(const KdeJudgements& before, std::vector<DesktopListEntry> list,
                       SeenTakings seen, bool screenKept) {
  const auto takenAs = [&](const DesktopListEntry& entry) -> SeenTaking* {
    const auto it = seen.find(ListedAs(entry.name, entry.reason));
    return it != seen.end() ? &it->second : nullptr;
  };
  const auto isNew = [&](const DesktopListEntry& entry) {
    return !before.keepsScreen.contains(ListedAs(entry.name, entry.reason));
  };
  const bool becameKept = screenKept && !before.screenKept;
  const bool explained = std::any_of(list.begin(), list.end(), [&](const DesktopListEntry& e) {
    const SeenTaking* taken = takenAs(e);
    return isNew(e) && (isOwnDisplay(e) || (taken != nullptr && taken->screen));
  });
  KdeJudgements after{{}, screenKept};
  for (DesktopListEntry& entry : list) {
    ListedAs key(entry.name, entry.reason);
    const auto known = before.keepsScreen.find(key);
    if (SeenTaking* taken = takenAs(entry)) {
      entry.display = taken->screen;
      taken->listed = true;
    } else if (known != before.keepsScreen.end()) {
      entry.display = known->second;
    } else {
      entry.display = becameKept && (!explained || isOwnDisplay(entry));
    }
    after.keepsScreen.emplace(std::move(key), entry.display);
  }
  // Inhibitions that were listed and have gone.
  std::erase_if(seen, [&](const auto& taking) {
    return taking.second.listed && !after.keepsScreen.contains(taking.first);
  });
  return KdeJudged{std::move(list), std::move(after), std::move(seen)};
}

DesktopTable combineDesktopTable(std::span<const InhibitorEntry> logind,
                                 std::span<const DesktopListEntry> listed,
                                 const DesktopFacts& facts) {
  // Whether each of PowerDevil's entries has its lock in logind, by application and reason.
  using Key = std::pair<std::string_view, std::string_view>;
  std::map<Key, bool> seenInLogind;
  for (const DesktopListEntry& entry : listed) {
    if (entry.list == DesktopList::powerDevil && isAnothers(entry)) {
      seenInLogind.emplace(Key(entry.name, entry.reason), false);
    }
  }
  bool sessionHoldsSleep = false;

  DesktopTable table;
  table.inhibitions.reserve(logind.size());
  for (const InhibitorEntry& entry : logind) {
    // gnome-session's lock on behalf of the inhibitions in its own list, added below.
    if (facts.gnomeListed && entry.why == kGnomeProxyReason) {
      // A strong one: a weak one lets the person's Suspend through.
      const auto held = inhibitionOf(entry);
      sessionHoldsSleep = sessionHoldsSleep || (held && held->prevents.systemSleep);
      continue;
    }
    const auto mirrored =
        seenInLogind.empty() ? seenInLogind.end() : seenInLogind.find(Key(entry.who, entry.why));
    if (mirrored != seenInLogind.end()) mirrored->second = true;
    if (auto inhibition = inhibitionOf(entry)) {
      table.inhibitions.push_back(std::move(*inhibition));
      continue;
    }
    // A weak lock keeps something awake only where the desktop's list shows that it honours it
    // (inhibitionOf says why): PowerDevil lists the logind locks it goes by, and no other
    // desktop lists logind's locks at all. The program's own is held beside inhibitions of the
    // desktop's that keep the system up with it: it is there as the program took it.
    if (entry.pid != static_cast<std::uint32_t>(facts.ownPid) && mirrored == seenInLogind.end()) {
      continue;
    }
    if (auto inhibition = weakInhibitionOf(entry)) {
      table.inhibitions.push_back(std::move(*inhibition));
    }
  }
  table.heldBack =
      sessionHoldsSleep && facts.takesWeakLocks &&
      std::none_of(listed.begin(), listed.end(), [](const DesktopListEntry& entry) {
        return entry.list == DesktopList::gnomeSession && entry.system && isAnothers(entry);
      });

  for (const DesktopListEntry& entry : listed) {
    if (!isAnothers(entry)) continue;
    if (entry.list == DesktopList::powerDevil && seenInLogind.at(Key(entry.name, entry.reason))) {
      continue;
    }
    const bool gnome = entry.list == DesktopList::gnomeSession;
    table.inhibitions.push_back(
        Inhibition{ListedApplication{std::string(busNameOf(entry.list)), entry.name, gnome},
                   Prevents{entry.display, entry.system}, true, entry.name, entry.reason});
  }
  return table;
}

}  // namespace tarnwick
