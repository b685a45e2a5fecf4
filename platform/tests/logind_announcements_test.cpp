// SPDX-License-Identifier: GPL-3.0-or-later

// What the program hears of logind's announcements, with the test playing a logind on a private
// session bus alone: no root needed.

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/bus/sd_bus.hpp"
#include "platform/bus/system_bus.hpp"
#include "platform/locks/logind.hpp"
#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/session_bus_test.hpp"

namespace tarnwick {
namespace {

void check(int r, const char* what) {
  if (r < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(-r));
}

// A logind that announces its block-weak locks under BlockWeakInhibited, as logind's
// introspection says it does. The real one (257) announces them under BlockInhibited instead
// (LogindChanges.HearsAWeakLockComeAndGo); the program watches both, so a connection of the
// test's plays this one, on the session bus.
class ALogindTrueToItsIntrospection : public testing::OnPrivateSessionBus {
 protected:
  struct SessionConnection final : BusConnection {
    sd_bus* bus;
    explicit SessionConnection(sd_bus* b) : bus(b) {}
    Result<sd_bus*> get() override { return bus; }
  };

  // Answered by the bus daemon: everything the program's connection asked before is answered.
  bool settled() {
    bool answered = false;
    sd_bus_slot* slot = nullptr;
    check(sd_bus_call_method_async(
              bus_.get(), &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
              "org.freedesktop.DBus.Peer", "Ping",
              [](sd_bus_message*, void* flag, sd_bus_error*) {
                *static_cast<bool*>(flag) = true;
                return 0;
              },
              &answered, ""),
          "Ping");
    const sd::Slot pending(slot);
    return runUntil([&] { return answered; });
  }

  void announce(sd_bus* logind, const char* property) {
    check(sd_bus_emit_signal(logind, "/org/freedesktop/login1", "org.freedesktop.DBus.Properties",
                             "PropertiesChanged", "sa{sv}as", "org.freedesktop.login1.Manager", 1,
                             property, "s", "sleep", 0),
          "PropertiesChanged");
  }
};

TEST_F(ALogindTrueToItsIntrospection, IsHeardWhenAWeakLockComesOrGoes) {
  auto logind = testing::connectBus(buses_->sessionBusAddress());
  ASSERT_GE(sd_bus_request_name(logind.get(), "org.freedesktop.login1", 0), 0);
  SessionConnection connection(bus_.get());
  LogindAssertionChanges changes(connection);
  int heard = 0;
  changes.subscribe([&] { ++heard; });
  ASSERT_TRUE(settled());

  announce(logind.get(), "BlockWeakInhibited");
  EXPECT_TRUE(runUntil([&] { return heard == 1; }));
  announce(logind.get(), "IdleHint");  // not about locks
  announce(logind.get(), "BlockWeakInhibited");
  EXPECT_TRUE(runUntil([&] { return heard == 2; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(heard, 2);
}

}  // namespace
}  // namespace tarnwick
