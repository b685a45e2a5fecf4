// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// Inhibitions on the session bus, for desktops that do not go by logind's locks alone.
//
// GNOME blanks and suspends on its session manager's inhibitions only; Xfce's power manager
// listens only to org.freedesktop.PowerManagement.Inhibit; screensavers to
// org.freedesktop.ScreenSaver. KDE's PowerDevil honours logind's strong locks, and lists every
// inhibition it is given: where it runs, a strong lock is left to stand alone, and a weak one
// (which PowerDevil ignores) has PowerDevil's own sleep inhibition beside it. What the session
// offers is told by the names on its bus, followed as they come and go: an inhibition is taken when
// its service is there (or appears) and is gone with the service.

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/desktop_lists.hpp"
#include "engine/error.hpp"
#include "engine/power_assertion_manager.hpp"
#include "platform/bus/sd_bus.hpp"
#include "platform/locks/logind.hpp"
#include "platform/locks/session_services.hpp"

namespace tarnwick {

class SessionInhibitor {
 public:
  enum class Kind { display, system };
  // A refused or unanswered inhibition, after the fact.
  using ErrorHandler = std::function<void(const Error&)>;
  static constexpr std::chrono::microseconds kTimeout = std::chrono::seconds(5);

  // The services, by bus name.
  static constexpr const char* kGnomeSession = session::kGnomeSessionManager.name;
  static constexpr const char* kPowerManagement = session::kPowerManagement.name;
  static constexpr const char* kScreenSaver = session::kScreenSaver.name;
  static constexpr const char* kPowerDevil = session::kPowerDevil.name;
  // The application id and name the inhibitions are taken under.
  static constexpr const char* kApplication = kOwnApplication;

  // Follows the session bus's names from now on; `bus` must outlive this object and be served
  // by the caller's loop. A null bus holds nothing.
  SessionInhibitor(sd_bus* bus, ErrorHandler onError, std::chrono::microseconds timeout = kTimeout);
  ~SessionInhibitor();
  SessionInhibitor(const SessionInhibitor&) = delete;
  SessionInhibitor& operator=(const SessionInhibitor&) = delete;

  // Keeps `kind` inhibited under `key` with every service that the session offers for it, now
  // and whenever one appears, until release(key); `besideWeakLock`: logind's lock beside it is
  // a weak one.
  void hold(std::uint64_t key, Kind kind, std::string reason, bool besideWeakLock = false);
  void release(std::uint64_t key);

  // The services inhibited under any key right now, by bus name, in no particular order.
  [[nodiscard]] std::vector<std::string> heldWith() const;

 private:
  struct Want {
    Kind kind;
    std::string reason;
    bool besideWeakLock = false;
  };
  struct Inhibition {
    std::uint64_t key = 0;
    std::string service;
    std::string owningName;  // the service's unique name when it was asked
    std::uint32_t cookie = 0;
    bool granted = false;
    bool unwanted = false;  // given up while the call was out: released when it comes back
    sd::Slot call;
  };

  [[nodiscard]] bool wants(const Want& want, const std::string& service) const;
  void reconcile();
  void ask(std::uint64_t key, const Want& want, const std::string& service);
  void giveUp(Inhibition& inhibition);
  void watchName(const char* name);

  void inhibited(Inhibition& inhibition, Result<sd::Message> reply);

  sd_bus* bus_;
  ErrorHandler onError_;
  std::chrono::microseconds timeout_;
  std::map<std::uint64_t, Want> wants_;
  std::map<std::string, std::string> owners_;  // service → unique name, for those present
  std::list<Inhibition> inhibitions_;          // stable addresses for the calls' answers
  std::list<sd::NameOwnerWatch> watches_;
};

// logind's lock, with the session's inhibitions of the same kind beside it. logind decides
// whether taking it worked; the session's inhibitions follow it and report their own failures.
class DesktopAssertionService final : public AssertionService {
 public:
  DesktopAssertionService(AssertionService& logind, const LockStrength& strength,
                          SessionInhibitor& session)
      : logind_(logind), strength_(strength), session_(session) {}
  void create(Prevents prevents, std::string_view reason, Created created) override;
  Status release(AssertionId id) override;

 private:
  AssertionService& logind_;
  const LockStrength& strength_;
  SessionInhibitor& session_;
};

}  // namespace tarnwick
