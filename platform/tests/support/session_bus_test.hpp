// Fixtures for tests on the private buses, served by an sd-event loop of the test's, as the
// program serves its own.
#pragma once

#include <gtest/gtest.h>
#include <systemd/sd-event.h>

#include <functional>
#include <optional>

#include "platform/bus/sd_bus.hpp"
#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/private_buses.hpp"

namespace tarnwick::testing {

// A test on the private buses with an sd-event loop of the test's.
class OnPrivateBuses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = PrivateBuses::unavailableReason()) GTEST_SKIP() << *reason;
    buses_.emplace();
    sd_event* raw = nullptr;
    ASSERT_GE(sd_event_new(&raw), 0);
    loop_.reset(raw);
  }

  // Runs the loop until `done` or five seconds have passed.
  bool runUntil(const std::function<bool()>& done) { return runLoopUntil(loop_.get(), done); }

  std::optional<PrivateBuses> buses_;
  sd::Event loop_;
};

// And a connection of its own to the session bus, served by that loop.
class OnPrivateSessionBus : public OnPrivateBuses {
 protected:
  void SetUp() override {
    OnPrivateBuses::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bus_ = connectBus(buses_->sessionBusAddress());
    ASSERT_GE(sd_bus_attach_event(bus_.get(), loop_.get(), 0), 0);
  }
  // Fixtures that build on it end what uses the connection first, then call this.
  void TearDown() override {
    if (bus_) sd_bus_detach_event(bus_.get());
  }

  sd::Bus bus_;
};

}  // namespace tarnwick::testing
