// SPDX-License-Identifier: GPL-3.0-or-later

// Fixtures for tests on private buses, served by an sd-event loop of the test's, as the program
// serves its own.
#pragma once

#include <gtest/gtest.h>
#include <systemd/sd-event.h>

#include <functional>
#include <optional>

#include "platform/bus/sd_bus.hpp"
#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/private_session_bus.hpp"

namespace tarnwick::testing {

// A test with an sd-event loop of its own.
class OnATestLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    sd_event* raw = nullptr;
    ASSERT_GE(sd_event_new(&raw), 0);
    loop_.reset(raw);
  }

  // Runs the loop until `done` or five seconds have passed.
  bool runUntil(const std::function<bool()>& done) { return runLoopUntil(loop_.get(), done); }

  sd::Event loop_;
};

// A test on the private buses, with the real logind, and an sd-event loop of the test's.
class OnPrivateBuses : public OnATestLoop {
 protected:
  void SetUp() override {
    if (auto reason = PrivateBuses::unavailableReason()) GTEST_SKIP() << *reason;
    buses_.emplace();
    OnATestLoop::SetUp();
  }

  std::optional<PrivateBuses> buses_;
};

// A test on a private session bus alone, where no system bus answers and so no logind either,
// with an sd-event loop of the test's and a connection of its own to the bus, served by that loop.
class OnPrivateSessionBus : public OnATestLoop {
 protected:
  void SetUp() override {
    if (auto reason = PrivateSessionBus::unavailableReason()) GTEST_SKIP() << *reason;
    buses_.emplace();
    OnATestLoop::SetUp();
    if (HasFatalFailure()) return;
    bus_ = connectBus(buses_->sessionBusAddress());
    ASSERT_GE(sd_bus_attach_event(bus_.get(), loop_.get(), 0), 0);
  }
  // Fixtures that build on it end what uses the connection first, then call this.
  void TearDown() override {
    if (bus_) sd_bus_detach_event(bus_.get());
  }

  // The buses as the code under test sees them: this session bus, and a system bus that is not.
  std::optional<PrivateSessionBus> buses_;
  sd::Bus bus_;
};

}  // namespace tarnwick::testing
