// Small helpers for tests that serve sd-bus connections from an sd-event loop of their own.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/bus/sd_bus.hpp"

namespace tarnwick::testing {

// A client connection to the bus at `address`. Throws std::runtime_error when it cannot connect.
inline sd::Bus connectBus(const std::string& address) {
  const auto check = [](int r, const char* what) {
    if (r < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(-r));
  };
  sd_bus* raw = nullptr;
  check(sd_bus_new(&raw), "sd_bus_new");
  sd::Bus bus(raw);
  check(sd_bus_set_address(raw, address.c_str()), "sd_bus_set_address");
  check(sd_bus_set_bus_client(raw, 1), "sd_bus_set_bus_client");
  check(sd_bus_start(raw), "connecting to the bus");
  return bus;
}

// Runs `loop` until `done` holds; false when it still does not after `deadline`, or when the
// loop fails.
inline bool runLoopUntil(sd_event* loop, const std::function<bool()>& done,
                         std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Wakes at least every 50 ms to look at the deadline again.
    if (sd_event_run(loop, 50'000) < 0) return false;
  }
  return true;
}

// Serves `bus`, which no loop serves, until `done` holds; false when it still does not after
// `deadline`, or when the connection fails.
inline bool serveUntil(sd_bus* bus, const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return false;
    if (r == 0 && sd_bus_wait(bus, 50'000) < 0) return false;
  }
  return true;
}

}  // namespace tarnwick::testing
