// SPDX-License-Identifier: GPL-3.0-or-later

// Integration-test harness: a private system bus with the real systemd-logind on it, and a
// private session bus (a PrivateSessionBus). The code under test finds them through
// DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS, which sd-bus honours, so the product
// needs no test-only code path. Tests that never talk to logind use a PrivateSessionBus alone,
// which needs no root.
//
// logind runs in its own mount namespace with a tmpfs on /run/systemd and a test logind.conf, so
// the machine's /run/systemd, /etc and virtual terminals are never touched. Needs root.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tests/support/private_session_bus.hpp"
#include "platform/tests/support/subprocess.hpp"

namespace tarnwick::testing {

// One entry of org.freedesktop.login1.Manager.ListInhibitors, a(ssssuu).
struct Inhibitor {
  // In logind's normalised order: "sleep:shutdown" is listed as "shutdown:sleep".
  std::string what;
  std::string who;
  std::string why;
  std::string mode;
  std::uint32_t uid = 0;
  std::uint32_t pid = 0;
};

// A graphical session that logind knows from its start, for desktop services that go by the
// session logind gives them (KDE's PowerDevil honours logind's locks only in a session with a
// seat). Without systemd as the service manager logind cannot create a session, so the harness
// writes the session's record where logind reads it at start-up (its private /run/systemd) and
// makes the session's scope a real cgroup (on the machine's cgroup2 hierarchy, under
// user.slice/user-<uid>.slice): a process in that cgroup is in the session for logind.
struct SeededSession {
  std::string desktop = "KDE";  // XDG_SESSION_DESKTOP
  std::string type = "x11";
  std::string service = "tarnwick-tests";  // the PAM service logind names
};

struct PrivateBusesOptions {
  // Unset: logind starts knowing no session, as it always did.
  std::optional<SeededSession> session;
  // The session bus with the limits a desktop's session bus has: see PrivateSessionBusOptions.
  bool desktopSessionLimits = false;
};

// A session as logind tells of it.
struct LogindSession {
  std::string id;
  std::string seat;  // empty: none
  bool active = false;
};

// Use from one thread (the test's main thread): it owns sd-bus connections and calls setenv().
class PrivateBuses {
 public:
  // Empty when the harness can run here; otherwise why not (not root, no unshare or no right to
  // use it, no systemd-logind, or what the session bus needs: see PrivateSessionBus). Tests call
  // GTEST_SKIP() << *reason. Computed once per process.
  static std::optional<std::string> unavailableReason();
  // The same for a seeded session: also needs a writable cgroup2 hierarchy.
  static std::optional<std::string> unavailableReason(const PrivateBusesOptions& options);

  // Starts both buses and logind, points the two address variables of this process at them, and
  // returns once org.freedesktop.login1 has an owner (deadline 10 s). Throws std::runtime_error
  // with the daemons' log tail if anything fails. Not thread-safe: it calls setenv().
  PrivateBuses();
  // The same, and with options.session logind starts knowing that session (seat0, VT 1, active,
  // this process's uid); the session's cgroup is created first and removed by the destructor,
  // which first kills what is left in it (processes started with inSession()).
  explicit PrivateBuses(const PrivateBusesOptions& options);
  // Stops logind and both daemons, restores the previous address variables, removes the folder.
  ~PrivateBuses();
  PrivateBuses(const PrivateBuses&) = delete;
  PrivateBuses& operator=(const PrivateBuses&) = delete;

  const std::string& systemBusAddress() const;
  const std::string& sessionBusAddress() const;
  pid_t logindPid() const;
  // Temporary folder holding the bus sockets, configs and the daemons' logs: the session bus's.
  const std::string& directory() const;
  // The session half.
  PrivateSessionBus& sessionBus();

  // ListInhibitors through the harness's own connection: an oracle independent of product code.
  std::vector<Inhibitor> listInhibitors();

  // True once pred(listInhibitors()) holds: checked now, then again after every PropertiesChanged
  // logind emits on /org/freedesktop/login1 (it emits one whenever an inhibitor comes or goes).
  // False if it still does not hold at the deadline.
  bool waitForInhibitors(const std::function<bool(const std::vector<Inhibitor>&)>& pred,
                         std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // Stops logind and starts a new one (a new owner of org.freedesktop.login1, which knows no
  // locks); returns once it owns the name. Throws as the constructor does.
  void restartLogind();

  // True once `name` has an owner on the private session bus; false at the deadline.
  bool waitForSessionName(const std::string& name,
                          std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // The unique name of the connection that owns `name` on the private session bus, once that
  // connection is process `pid`'s; empty at the deadline.
  std::string waitForSessionNameOf(pid_t pid, const std::string& name,
                                   std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // The seeded session's id, and its scope's cgroup folder; empty without a seeded session.
  const std::string& sessionId() const;
  const std::string& sessionCgroup() const;
  // `argv` as a command that first moves itself into the seeded session's cgroup, then execs
  // argv with the same pid: every process it starts is in the session from its first
  // instruction. Throws std::logic_error without a seeded session.
  std::vector<std::string> inSession(std::vector<std::string> argv) const;
  // The session logind finds process `pid` in (GetSessionByPID, or the session of its cgroup
  // where logind answers that for the leader alone), through the harness's own connection;
  // nullopt if it finds none.
  std::optional<LogindSession> sessionOf(pid_t pid);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The bus name a tray knows process `pid`'s item by, on the buses' session bus.
inline std::string trayItemOf(PrivateBuses& buses, pid_t pid) {
  return trayItemOf(buses.sessionBus(), pid);
}

// Whether the private logind takes weak locks (block-weak: systemd 257 on), found once per process
// by taking one; call while a PrivateBuses is alive.
bool logindTakesWeakLocks();
// The mode of the program's own lock on `what`: its sleep lock is weak where logind takes weak
// locks, every other one strong.
std::string programsLockMode(const std::string& what);

// A separate process holding one logind inhibitor until released: runs
//   systemd-inhibit --what=W --who=X --why=Y --mode=M sh -c 'echo ready; exec cat'
// on the bus named by DBUS_SYSTEM_BUS_ADDRESS, so create it while a PrivateBuses is alive (it
// throws std::logic_error when the variable is unset rather than lock the machine's logind).
// The constructor returns once "ready" is read; logind has granted the lock by then, because
// systemd-inhibit only starts its command after the Inhibit reply. Throws std::runtime_error with
// systemd-inhibit's stderr if the lock is refused.
class HeldInhibitor {
 public:
  HeldInhibitor(const std::string& what, const std::string& who, const std::string& why,
                const std::string& mode);
  ~HeldInhibitor();  // release()
  HeldInhibitor(const HeldInhibitor&) = delete;
  HeldInhibitor& operator=(const HeldInhibitor&) = delete;

  // The pid logind lists for the lock (systemd-inhibit's own).
  pid_t pid() const noexcept { return process_.pid(); }
  // Orderly: closes stdin, cat exits, systemd-inhibit exits and its lock fd closes. Reaps.
  void release();
  // Abrupt: SIGKILL to systemd-inhibit and its command; the kernel closes the lock fd. Reaps.
  void kill();

 private:
  Subprocess process_;
};

// Where the cgroup2 hierarchy is mounted (/sys/fs/cgroup, or /sys/fs/cgroup/unified on a hybrid
// layout), if it is.
std::optional<std::string> cgroup2Root();

}  // namespace tarnwick::testing
