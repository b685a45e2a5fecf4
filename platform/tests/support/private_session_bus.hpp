// SPDX-License-Identifier: GPL-3.0-or-later

// A private session bus and nothing else: a dbus-daemon of the test's own with a session
// configuration, in a folder of its own. The code under test finds it through
// DBUS_SESSION_BUS_ADDRESS, which sd-bus honours; DBUS_SYSTEM_BUS_ADDRESS points at a socket in
// the same folder where nothing listens, so nothing under test can reach the machine's system
// bus or its logind: to the program, logind does not answer. Needs no root, and two tests that
// run at once each have their own bus, folder and variables.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/files.hpp"
#include "platform/tests/support/subprocess.hpp"

namespace tarnwick::testing {

struct PrivateSessionBusOptions {
  // The limits a desktop's session bus has (its session.conf): a client may wait for 50,000
  // replies at once, not dbus-daemon's own 128, and the daemon queues up to 1 GB for each
  // connection. For peers that pile calls onto the program, as some do.
  bool desktopSessionLimits = false;
};

// Use from one thread (the test's main thread): it owns an sd-bus connection and calls setenv().
class PrivateSessionBus {
 public:
  // Empty when the bus can run here; otherwise why not (no dbus-daemon, no pidfds...). Tests call
  // GTEST_SKIP() << *reason. Computed once per process.
  static std::optional<std::string> unavailableReason();

  // Starts the bus and points the two address variables of this process at it and at the
  // folder's dead socket; returns once the daemon listens. Throws std::runtime_error with the
  // daemon's log tail if it does not.
  PrivateSessionBus();
  explicit PrivateSessionBus(const PrivateSessionBusOptions& options);
  // Stops the daemon, restores the previous address variables, removes the folder.
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& sessionBusAddress() const;
  // Where DBUS_SYSTEM_BUS_ADDRESS points: a socket path in the folder that nothing listens on.
  const std::string& systemBusAddress() const;
  // Temporary folder holding the bus's socket, its configuration and its log; tests keep their
  // own files in it too.
  const std::string& directory() const;
  const TempFolder& folder() const;

  // True once `name` has an owner on the bus; false at the deadline.
  bool waitForSessionName(const std::string& name,
                          std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // The unique name of the connection that owns `name` on the bus, once that connection is
  // process `pid`'s; empty at the deadline.
  std::string waitForSessionNameOf(pid_t pid, const std::string& name,
                                   std::chrono::milliseconds deadline = std::chrono::seconds(10));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The bus name a tray knows process `pid`'s item by: the unique name of its session connection,
// the one that holds the program's instance name. Empty if it has none at the deadline.
inline std::string trayItemOf(PrivateSessionBus& bus, pid_t pid) {
  return bus.waitForSessionNameOf(pid, "org.tarnwick.Tarnwick");
}

// What PrivateBuses builds its system bus and logind with, beside the session bus.
namespace detail {

constexpr std::chrono::seconds kDaemonStartDeadline{10};
constexpr std::chrono::seconds kDaemonStopGrace{5};

// Variables through which a daemon would talk to the machine's service manager or journal.
// The harness's daemons must stay private, so they never see them.
const std::vector<std::string>& serviceManagerVariables();

// The end of the log at `path`, to say why a daemon did not start.
std::string logTail(const std::string& path, std::size_t maxBytes = 4000);
// "exit status N", "killed by signal N" or "still running".
std::string statusText(std::optional<int> status);
// Writes `content` to `path`; throws std::runtime_error when it cannot.
void writeTextFile(const std::string& path, const std::string& content);

// Sets a variable for this process and puts the previous value (or its absence) back on
// destruction, so tests running one after another each see only their own buses.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A dbus-daemon of the harness's: it listens on FOLDER/TYPE_bus_socket, reads its configuration
// from FOLDER/TYPE-bus.conf (a <busconfig> of `type` with `rules` inside: limits and policy) and
// logs to FOLDER/TYPE-bus.log. The constructor returns once it listens and throws
// std::runtime_error with the log's tail if it does not within kDaemonStartDeadline; the
// destructor stops it (SIGTERM, then SIGKILL after kDaemonStopGrace).
class BusDaemon {
 public:
  BusDaemon(const TempFolder& folder, const std::string& type, const std::string& rules);
  ~BusDaemon();
  BusDaemon(const BusDaemon&) = delete;
  BusDaemon& operator=(const BusDaemon&) = delete;

  const std::string& address() const { return address_; }
  pid_t pid() const { return process_.pid(); }

 private:
  Subprocess process_;
  std::string address_;
};

}  // namespace detail

}  // namespace tarnwick::testing
