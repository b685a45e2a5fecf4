// SPDX-License-Identifier: GPL-3.0-or-later

// Every request to put the machine to sleep that reaches logind on a private system bus, and
// logind's answer, seen through a monitor connection (org.freedesktop.DBus.Monitoring): how the
// desktop suites tell "the power manager suspended on idle" and "the person's own Suspend was let
// through" from the outside. A request that passes logind's inhibitor check goes on to the
// service manager: on the private bus there is none, and logind fails the request at starting the
// sleep unit, or the suite's stand-in (stand_ins/sleep_units.cpp) ends that job at once as done.
// One that does not pass is answered with logind's inhibitor error. Nothing can really suspend
// the machine.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/bus/sd_bus.hpp"
#include "platform/tests/support/bus_loop.hpp"

namespace tarnwick::testing {

struct SleepRequest {
  std::string member;  // Suspend, SuspendWithFlags, Hibernate, HybridSleep, SuspendThenHibernate
  std::string sender;  // the caller's unique name
  std::uint32_t serial = 0;
  pid_t pid = 0;  // the caller's process, as the bus daemon knows it (0: unknown)
  // When the monitor read it: when it reached logind, where a wait was reading the monitor.
  std::chrono::steady_clock::time_point read;
  // False where the caller asked for no answer (csd-power does): logind then sends none, neither
  // when it lets the request through nor when it refuses it.
  bool answerWanted = true;
  bool answered = false;
  std::string error;    // logind's error name, empty for a plain return
  std::string message;  // and its text

  // Whether logind turned the request down for an inhibitor lock.
  [[nodiscard]] bool refusedByInhibitor() const;
  // "Suspend from :1.42 (pid 123): refused (…)", for failure messages.
  [[nodiscard]] std::string describe() const;
};

// Use from the test's thread; reads the monitor connection only inside its waits, the bus daemon
// keeping what comes in between (these are a handful of messages).
class SleepRequests {
 public:
  // Starts monitoring the bus at `systemBusAddress` (a PrivateBuses' system bus). Throws
  // std::runtime_error when the bus refuses.
  explicit SleepRequests(const std::string& systemBusAddress);

  // The first request after `from` (an index into requests()) that logind has answered, waiting
  // for it until the deadline; nullopt then.
  std::optional<SleepRequest> waitForAnswered(std::size_t from, std::chrono::milliseconds deadline);
  // The first request after `from`, answered or not, waiting for it until the deadline; nullopt
  // then.
  std::optional<SleepRequest> waitForRequest(std::size_t from, std::chrono::milliseconds deadline);
  // The requests seen so far, as far as they have been read (see serveFor).
  [[nodiscard]] const std::vector<SleepRequest>& requests() const { return requests_; }
  // Reads the monitor for `span`: a wait for nothing to happen, which is its only use.
  void serveFor(std::chrono::milliseconds span);

 private:
  int onMessage(sd_bus_message* m);
  bool serveUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point end);

  std::string address_;  // where to ask the bus daemon for a caller's pid
  sd::Bus monitor_;
  std::vector<SleepRequest> requests_;
};

}  // namespace tarnwick::testing
