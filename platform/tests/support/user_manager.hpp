// SPDX-License-Identifier: GPL-3.0-or-later

// The real systemd user manager (systemd --user) on a private session bus, for the tests of what
// the program reads of it. It runs in a mount namespace of its own (a tmpfs on /run/systemd that
// says the system was booted with systemd, cgroup2 mounted at /sys/fs/cgroup), in a cgroup of its
// own below the root of the machine's cgroup2 hierarchy, with a runtime folder, a home and a unit
// folder of the test's: it loads none of the machine's units and runs no generator. The only
// units it starts are a placeholder for the session bus's socket and service (a user manager
// joins the session bus only once it sees them run) and what the test starts in it. Needs root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/tests/support/private_session_bus.hpp"
#include "platform/tests/support/subprocess.hpp"

namespace tarnwick::testing {

class UserManager {
 public:
  // Empty when a user manager can run here; otherwise why not (not root, no systemd, no unshare,
  // no writable cgroup2 hierarchy). Computed once per process.
  static std::optional<std::string> unavailableReason();

  // Starts the manager on `bus` and returns once it owns org.freedesktop.systemd1 there (deadline
  // 10 s). Throws std::runtime_error with its log's tail if it does not.
  explicit UserManager(PrivateSessionBus& bus);
  // Kills what is left in its cgroup (the manager and every unit's processes), removes it.
  ~UserManager();
  UserManager(const UserManager&) = delete;
  UserManager& operator=(const UserManager&) = delete;

  pid_t pid() const;
  // Its runtime folder (XDG_RUNTIME_DIR), where systemctl and systemd-run find it.
  const std::string& runtimeDirectory() const;

  // A process that runs in a new scope unit named `unit` (systemd-run --user --scope), once
  // the manager has started the scope; closing its stdin ends it, and with it the scope.
  std::unique_ptr<Subprocess> runScope(const std::string& unit);
  // Starts a service unit named `unit` that runs until stopped (systemd-run --user); returns
  // once it runs. stopUnit() stops it (systemctl --user stop).
  void startService(const std::string& unit);
  void stopUnit(const std::string& unit);
  // systemctl --user daemon-reexec: the manager leaves the bus, runs itself anew and comes back
  // with the units it had. Returns once it is back.
  void reexecute();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::testing
