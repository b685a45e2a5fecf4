// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// systemd-logind's inhibitor locks as the program's own locks, and its list of inhibitors as the
// system's table of inhibitions.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/assertion_table.hpp"
#include "engine/inhibition.hpp"
#include "engine/logind_inhibitors.hpp"
#include "engine/power_assertion_manager.hpp"
#include "platform/bus/system_bus.hpp"
#include "platform/bus/unique_fd.hpp"
#include "shell/ports.hpp"

namespace tarnwick {

// Calls to logind wait this long at most, so a hung logind costs little.
inline constexpr std::chrono::milliseconds kLogindTimeout{2000};

// Whether a lock of the program's own is weak: one that holds against everyone but its own user
// and root (logind's block-weak).
class LockStrength {
 public:
  virtual ~LockStrength() = default;
  [[nodiscard]] virtual bool weak(AssertionId id) const = 0;
};

// Each assertion is an inhibitor lock taken with Inhibit, without waiting for logind; the
// descriptor logind hands back is the lock, and closing our only copy of it releases the lock.
// Calls still out when this object goes are cancelled (a lock granted then closes with the
// reply).
//
// Sleep is held off with a weak lock where logind has them (systemd 257 on): there a strong lock
// also refuses the Suspend that the person asks for, as their own user, from the desktop's menu;
// a weak one lets it through, as a strong one did before 257 for the lock's own user. A logind
// that knows no weak locks refuses the mode as invalid; from then on this service takes strong
// ones. Idle locks stay strong: they hold nothing back that a person asks for, and PowerDevil
// ignores a weak one.
class LogindAssertionService final : public AssertionService, public LockStrength {
 public:
  explicit LogindAssertionService(BusConnection& bus) : bus_(bus) {}
  void create(Prevents prevents, std::string_view reason, Created created) override;
  Status release(AssertionId id) override;
  [[nodiscard]] bool weak(AssertionId id) const override;
  // Whether logind takes weak locks: unknown until it has answered a request for one.
  [[nodiscard]] std::optional<bool> takesWeakLocks() const { return takesWeakLocks_; }

 private:
  struct Lock {
    UniqueFd fd;
    bool weak = false;
  };
  void ask(const char* what, bool weak, std::string why, Created created);
  Result<AssertionId> keep(Result<sd::Message> reply, bool weak);

  BusConnection& bus_;
  std::optional<bool> takesWeakLocks_;
  std::map<AssertionId, Lock> locks_;
  std::map<std::uint64_t, sd::Slot> calls_;
  AssertionId nextId_ = 1;
  std::uint64_t nextCall_ = 1;
};

// Runs `each` for every entry of a ListInhibitors reply, in order. A reply of any other shape
// fails, maybe after some entries.
Status forEachInhibitor(sd_bus_message* reply,
                        const std::function<void(const InhibitorEntry&)>& each);

// logind's list, read without waiting. Calls still out when this object goes are cancelled.
class LogindAssertionTable final : public AssertionTable {
 public:
  explicit LogindAssertionTable(BusConnection& bus) : bus_(bus) {}
  void read(Read done) override;
  // ListInhibitors: `done` runs with its reply (a(ssssuu), for forEachInhibitor) on the bus's
  // loop, or at once when logind cannot be asked.
  void listInhibitors(const sd::Replied& done);

 private:
  BusConnection& bus_;
  std::map<std::uint64_t, sd::Slot> calls_;
  std::uint64_t nextCall_ = 1;
  std::size_t lastCount_ = 0;  // inhibitions at the last reading
};

// Tells when logind's inhibitors may have changed: logind's PropertiesChanged of BlockInhibited,
// BlockWeakInhibited or DelayInhibited (sent whenever a lock comes or goes) and every change of
// owner of its name (it started, stopped or restarted). Signals from anyone but logind's current
// owner are ignored. Use from the loop's thread.
class LogindAssertionChanges final : public AssertionChanges {
 public:
  explicit LogindAssertionChanges(BusConnection& bus) : bus_(bus) {}

  // Watches from now on, for the life of this object. Without a system bus it watches nothing.
  void subscribe(std::function<void()> onChange) override;

 private:
  static int onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);

  BusConnection& bus_;
  std::function<void()> onChange_;
  sd::Slot propertiesMatch_;
  std::optional<sd::NameOwnerWatch> owner_;  // logind's
};

}  // namespace tarnwick
