// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// Other applications' inhibitions that the desktop keeps itself, beside logind's list: GNOME's
// session manager, KDE's PowerDevil and Xfce's power manager, each read by a reader of its own
// (gnome_session_list.hpp, power_devil_list.hpp, xfce_power_list.hpp); the blocker scan reads
// the copy kept here. The rules over the lists are the engine's (engine/desktop_lists.hpp).

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/assertion_table.hpp"
#include "engine/desktop_lists.hpp"
#include "platform/locks/gnome_session_list.hpp"
#include "platform/locks/logind.hpp"
#include "platform/locks/power_devil_list.hpp"
#include "platform/locks/session_services.hpp"
#include "platform/locks/xfce_power_list.hpp"
#include "shell/ports.hpp"

namespace tarnwick {

class SessionBlockers final : public AssertionChanges {
 public:
  using Blocker = DesktopListEntry;

  static constexpr const char* kGnomeSession = session::kGnomeSessionManager.name;
  static constexpr const char* kPowerDevil = session::kPowerDevil.name;
  static constexpr const char* kXfcePower = session::kPowerManagement.name;
  // A list longer than this is read up to here.
  static constexpr std::size_t kMaxBlockers = kDesktopListLimit;

  // Follows the services on `bus` (null: none) from now on; the bus must outlive this object
  // and be served by the caller's loop.
  explicit SessionBlockers(sd_bus* bus,
                           std::chrono::microseconds timeout = std::chrono::seconds(2));
  SessionBlockers(const SessionBlockers&) = delete;
  SessionBlockers& operator=(const SessionBlockers&) = delete;

  // `onChange` runs whenever one of the lists changed.
  void subscribe(std::function<void()> onChange) override;
  // Reads again the lists whose service does not say when they change (Xfce's power manager
  // announces none); a change found runs `onChange`.
  void readUnannounced();
  void lookAgain() override { readUnannounced(); }

  // Every service's list as last read, without the inhibitions this program took itself.
  [[nodiscard]] std::vector<Blocker> blockers() const;
  // Whether GNOME's session manager is on the bus (its list then stands for the lock that
  // gnome-session holds in logind on behalf of those inhibitions).
  [[nodiscard]] bool gnomePresent() const { return gnome_.present(); }
  // Whether the bus's monitor shows the calls that take PowerDevil's inhibitions.
  [[nodiscard]] bool watchesKdeCalls() const { return kde_.watchesCalls(); }

 private:
  void changed();

  std::function<void()> onChange_;
  GnomeSessionList gnome_;
  PowerDevilList kde_;
  XfcePowerList xfce_;
  const std::vector<DesktopListReader*> lists_;
};

// logind's inhibitors and the desktop's own lists as one table (combineDesktopTable).
class DesktopAssertionTable final : public AssertionTable, public SuspendHold {
 public:
  // `ownPid`'s weak lock counts as the program's own, held. `ownLocks` tells whether logind has
  // weak locks, and so holds strong ones against their own user too.
  DesktopAssertionTable(LogindAssertionTable& logind, const SessionBlockers& session,
                        std::int32_t ownPid, const LogindAssertionService& ownLocks)
      : logind_(logind), session_(session), ownPid_(ownPid), ownLocks_(ownLocks) {}
  void read(Read done) override;
  // GNOME's and Cinnamon's session managers take a strong sleep lock of their own for any
  // inhibition of suspend they are given: where no other application's inhibition of suspend is
  // in the list, that lock is there for the program's (DesktopTable::heldBack).
  [[nodiscard]] bool heldBack() const override { return heldBack_; }

 private:
  Result<std::vector<Inhibition>> combine(sd_bus_message* reply);

  LogindAssertionTable& logind_;
  const SessionBlockers& session_;
  std::int32_t ownPid_;
  const LogindAssertionService& ownLocks_;
  bool heldBack_ = false;
  std::vector<InhibitorEntry> entries_;  // the reply's, while it is combined
};

// Several sources of change as one.
class CombinedAssertionChanges final : public AssertionChanges {
 public:
  explicit CombinedAssertionChanges(std::vector<AssertionChanges*> sources)
      : sources_(std::move(sources)) {}
  void subscribe(std::function<void()> onChange) override {
    for (AssertionChanges* source : sources_) source->subscribe(onChange);
  }
  void lookAgain() override {
    for (AssertionChanges* source : sources_) source->lookAgain();
  }

 private:
  std::vector<AssertionChanges*> sources_;
};

}  // namespace tarnwick
