// SPDX-License-Identifier: GPL-3.0-or-later

// How tests and the figure programs reach a bus: one way to connect to a bus by its address, one
// way to wait for a name's owner, and the waits that serve a connection or an sd-event loop
// until a condition holds. Every wait sleeps until something comes in or its deadline passes:
// nothing is polled.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/bus/sd_bus.hpp"

namespace tarnwick::testing {

// Closes without flushing: for the harness's own connections, whose teardown must not wait on a
// peer that has stopped reading.
struct CloseUnref {
  void operator()(sd_bus* bus) const noexcept { sd_bus_close_unref(bus); }
};
using UnflushedBus = std::unique_ptr<sd_bus, CloseUnref>;

// Throws std::runtime_error naming `what` when `r` is a failure; returns `r` otherwise.
inline int checkBus(int r, const std::string& what) {
  if (r < 0) throw std::runtime_error(what + ": " + std::strerror(-r));
  return r;
}

// A client connection to the bus at `address`, owned by `Owner` (an sd::Bus, which flushes what
// is queued as it closes, or an UnflushedBus). With `callTimeout` its method calls give up after
// that long rather than sd-bus's 25 s. Connects to the address given, never through the
// environment, so that what the code under test does with the variables cannot redirect it.
// Throws std::runtime_error when it cannot connect.
template <class Owner = sd::Bus>
Owner connectBus(const std::string& address,
                 std::chrono::microseconds callTimeout = std::chrono::microseconds::zero()) {
  sd_bus* raw = nullptr;
  checkBus(sd_bus_new(&raw), "sd_bus_new");
  Owner bus(raw);
  checkBus(sd_bus_set_address(raw, address.c_str()), "sd_bus_set_address");
  checkBus(sd_bus_set_bus_client(raw, 1), "sd_bus_set_bus_client");
  if (callTimeout.count() > 0) {
    checkBus(sd_bus_set_method_call_timeout(raw, static_cast<std::uint64_t>(callTimeout.count())),
             "sd_bus_set_method_call_timeout");
  }
  checkBus(sd_bus_start(raw), "connecting to " + address);
  return bus;
}

// How a wait on a connection ended.
enum class Woke { done, timedOut, stopped };

// Serves `bus`, which no loop serves, until `done` holds (checked after each message), `end`
// passes, or `stopFd` (if any) becomes readable, as a process's exit descriptor does when it
// ends. Throws std::runtime_error when the connection fails.
Woke serveBusUntil(sd_bus* bus, const std::function<bool()>& done,
                   std::chrono::steady_clock::time_point end, int stopFd = -1);

// True once `done` holds; false at the deadline or when the connection fails.
bool serveUntil(sd_bus* bus, const std::function<bool()>& done,
                std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Waits, serving `bus`, until `name` has an owner there: subscribed to NameOwnerChanged first,
// then asked, so that an owner arriving in between is not missed. Stops early as serveBusUntil
// does. Throws std::invalid_argument for a name that is not one, std::runtime_error when the
// bus fails.
Woke waitForName(sd_bus* bus, const std::string& name, std::chrono::steady_clock::time_point end,
                 int stopFd = -1);
inline bool waitForName(sd_bus* bus, const std::string& name,
                        std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  return waitForName(bus, name, std::chrono::steady_clock::now() + deadline) == Woke::done;
}

// The same on a connection of its own to the bus at `address`.
bool waitForName(const std::string& address, const std::string& name,
                 std::chrono::milliseconds deadline = std::chrono::seconds(10), int stopFd = -1);

// Waits as waitForName does until `name`'s owner is one that `accept` takes (given its unique
// name); that owner, or empty at `end`.
std::string waitForOwner(sd_bus* bus, const std::string& name,
                         const std::function<bool(const std::string& owner)>& accept,
                         std::chrono::steady_clock::time_point end);

// The process behind bus name `name` on `bus`, as the bus daemon says; none if it does not.
std::optional<pid_t> processBehind(sd_bus* bus, const std::string& name);

// The entry ("service/path", or a bus name alone) of process `pid`'s item in the list of the
// StatusNotifierWatcher on `bus`; none while it has none there or the watcher does not answer.
std::optional<std::string> watcherEntryOf(sd_bus* bus, pid_t pid);

// Runs `loop` until `done` holds; false when it still does not after `deadline`, or when the
// loop fails.
bool runLoopUntil(sd_event* loop, const std::function<bool()>& done,
                  std::chrono::milliseconds deadline = std::chrono::seconds(5));

}  // namespace tarnwick::testing
