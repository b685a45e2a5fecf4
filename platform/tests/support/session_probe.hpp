// SPDX-License-Identifier: GPL-3.0-or-later

// Reading desktop services' own state on the session bus, for the tests that check what the
// program asked of them.
#pragma once

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/bus/sd_bus.hpp"
#include "platform/tests/support/bus_loop.hpp"

namespace tarnwick::testing {

using namespace std::chrono_literals;

// Reads a service's state on the session bus, waiting for its PropertiesChanged in between.
class SessionProbe {
 public:
  // Throws std::runtime_error when it cannot connect to the bus at `address`.
  explicit SessionProbe(const std::string& address) : bus_(connectBus(address)) {
    sd_bus* raw = bus_.get();
    sd_bus_slot* slot = nullptr;
    EXPECT_GE(sd_bus_match_signal(raw, &slot, nullptr, nullptr, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged", nullptr, nullptr),
              0);
    match_.reset(slot);
    slot = nullptr;
    EXPECT_GE(
        sd_bus_match_signal(raw, &slot, nullptr, nullptr, "org.freedesktop.PowerManagement.Inhibit",
                            "HasInhibitChanged", nullptr, nullptr),
        0);
    xfceMatch_.reset(slot);
  }

  // GNOME's InhibitedActions; nullopt while the session manager does not answer.
  std::optional<std::uint32_t> gnomeInhibitedActions() {
    sd::BusError error;
    std::uint32_t actions = 0;
    if (sd_bus_get_property_trivial(bus_.get(), "org.gnome.SessionManager",
                                    "/org/gnome/SessionManager", "org.gnome.SessionManager",
                                    "InhibitedActions", &error, 'u', &actions) < 0) {
      return std::nullopt;
    }
    return actions;
  }

  // Xfce's power manager: HasInhibit and its GetInhibitors; nullopt while it does not answer.
  std::optional<std::pair<bool, std::vector<std::string>>> xfceInhibitions() {
    constexpr const char* kService = "org.freedesktop.PowerManagement";
    constexpr const char* kPath = "/org/freedesktop/PowerManagement/Inhibit";
    constexpr const char* kInterface = "org.freedesktop.PowerManagement.Inhibit";
    sd::BusError error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_call_method(bus_.get(), kService, kPath, kInterface, "HasInhibit", &error, &raw,
                           "") < 0) {
      return std::nullopt;
    }
    sd::Message has(raw);
    int inhibited = 0;
    if (sd_bus_message_read(raw, "b", &inhibited) < 0) return std::nullopt;
    raw = nullptr;
    if (sd_bus_call_method(bus_.get(), kService, kPath, kInterface, "GetInhibitors", &error, &raw,
                           "") < 0) {
      return std::nullopt;
    }
    sd::Message list(raw);
    std::vector<std::string> names;
    if (sd_bus_message_enter_container(raw, 'a', "s") < 0) return std::nullopt;
    const char* name = nullptr;
    while (sd_bus_message_read_basic(raw, 's', &name) > 0) names.emplace_back(name);
    return std::pair{inhibited != 0, names};
  }

  // True once `done` holds, checked now, after every message that comes and at least every
  // 50 ms; false after ten seconds.
  bool waitFor(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= 0s) return false;
      while (sd_bus_process(bus_.get(), nullptr) > 0) {
      }
      // Xfce's power manager announces none of its changes: without a signal, look again
      // after 50 ms.
      const auto wait = std::min<std::chrono::microseconds>(
          std::chrono::duration_cast<std::chrono::microseconds>(left), 50ms);
      (void)sd_bus_wait(bus_.get(), static_cast<std::uint64_t>(wait.count()));
    }
    return true;
  }

 private:
  sd::Bus bus_;
  sd::Slot match_;
  sd::Slot xfceMatch_;
};

}  // namespace tarnwick::testing
