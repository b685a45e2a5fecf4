#pragma once

// Other applications' inhibitions that the desktop keeps itself, beside logind's list: GNOME's
// session manager (GetInhibitors and its Inhibitor objects), KDE's PowerDevil (PolicyAgent: the
// property ActiveInhibitions of the PowerDevil releases after Plasma 6.3, or ListInhibitions of
// Plasma 5.27 and 6.3) and Xfce's power manager (GetInhibitors). Each list is read when its
// service appears and again whenever the service says it changed (or, for Xfce's, which says
// nothing, when asked to), without blocking the loop; the blocker scan reads the copy kept here.
// None of these services gives a process id, so an inhibition is owned by the application it
// names in the service's list.
//
// ListInhibitions names no kinds. What each entry keeps awake is learnt from the call that took
// it, where it was seen: the bus is monitored (org.freedesktop.DBus.Monitoring) for calls of
// PolicyAgent.AddInhibition, which says its kinds (ksmserver hands org.freedesktop.ScreenSaver's
// inhibitions on through it, as ChangeScreenSettings), and of PowerDevil's
// org.freedesktop.PowerManagement.Inhibit (system sleep). An entry taken before the program
// started, or on a bus that refuses a monitor, is judged by when it came (judgeKdeList).

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/assertion_table.hpp"
#include "platform/bus/sd_bus.hpp"
#include "platform/locks/logind.hpp"
#include "platform/locks/session_services.hpp"
#include "shell/ports.hpp"

namespace tarnwick {

class SessionBlockers final : public AssertionChanges {
 public:
  struct Blocker {
    std::string service;  // the bus name it was read from
    std::string name;     // GNOME: the application id; KDE, Xfce: the application's name
    std::string reason;
    bool display = false;  // keeps the display from blanking (idle)
    bool system = false;   // keeps the system from suspending
    friend bool operator==(const Blocker&, const Blocker&) = default;
  };

  static constexpr const char* kGnomeSession = session::kGnomeSessionManager.name;
  static constexpr const char* kPowerDevil = session::kPowerDevil.name;
  static constexpr const char* kXfcePower = session::kPowerManagement.name;
  // A list longer than this is read up to here.
  static constexpr std::size_t kMaxBlockers = 256;

  // Follows the services on `bus` (null: none) from now on; the bus must outlive this object
  // and be served by the caller's loop.
  explicit SessionBlockers(sd_bus* bus,
                           std::chrono::microseconds timeout = std::chrono::seconds(2));
  ~SessionBlockers() override;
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
  [[nodiscard]] bool gnomePresent() const;
  // Whether the bus's monitor shows the calls that take PowerDevil's inhibitions (see above).
  [[nodiscard]] bool watchesKdeCalls() const;

 private:
  struct Service;
  struct Read;

  void watch(Service& service);
  void followKdeCalls(Service& service);
  void read(Service& service);
  void askGnomeParts(Read& read);
  bool askKdeList(Read& read);
  static void judgeKdeList(Read& read, bool screen);
  void finishRead(Read& read);
  void commit(Service& service, std::vector<Blocker> list);

  static int onGnomePart(sd_bus_message* answer, void* userdata, sd_bus_error* error);
  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onKdeCall(sd_bus_message* m, void* userdata, sd_bus_error* error);

  sd_bus* bus_;
  std::chrono::microseconds timeout_;
  std::function<void()> onChange_;
  std::list<Service> services_;
};

// logind's inhibitors and the desktop's own lists as one table: gnome-session's lock in logind
// is left out where GNOME's list is read (it is those inhibitions again), and an entry of KDE's
// list that mirrors a logind lock is left to logind's.
class DesktopAssertionTable final : public AssertionTable, public SuspendHold {
 public:
  // `ownPid`'s weak lock counts as the program's own, held. `ownLocks` tells whether logind has
  // weak locks, and so holds strong ones against their own user too.
  DesktopAssertionTable(LogindAssertionTable& logind, const SessionBlockers& session,
                        std::int32_t ownPid, const LogindAssertionService& ownLocks)
      : logind_(logind), session_(session), ownPid_(ownPid), ownLocks_(ownLocks) {}
  void read(Read done) override;
  // GNOME's and Cinnamon's session managers (gnome-session 48 and cinnamon-session 6.4, at
  // least) take a strong sleep lock of their own for any inhibition of suspend they are given:
  // where no other application's inhibition of suspend is in the list, that lock is there for the
  // program's.
  [[nodiscard]] bool heldBack() const override { return heldBack_; }

 private:
  Result<std::vector<Inhibition>> combine(sd_bus_message* reply);

  LogindAssertionTable& logind_;
  const SessionBlockers& session_;
  std::int32_t ownPid_;
  const LogindAssertionService& ownLocks_;
  bool heldBack_ = false;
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
