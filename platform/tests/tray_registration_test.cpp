// SPDX-License-Identifier: GPL-3.0-or-later

// The program's item finding its way into a tray of the test's own on a private session bus:
// watchers that restart, are not ready or leave in the middle of a call. None of it needs a lock,
// so no system bus answers here, and to the program logind does not answer.

#include <gtest/gtest.h>

#include "platform/tests/support/private_session_bus.hpp"
#include "platform/tests/support/program_in_tray.hpp"
#include "platform/tests/support/tray_host.hpp"

namespace tarnwick {
namespace {

using TheProgramInATray = testing::ProgramInATray<testing::PrivateSessionBus>;

TEST_F(TheProgramInATray, RegistersAgainWithATrayThatRestarts) {
  const std::string first = host().itemService();
  restartHost();
  ASSERT_TRUE(host().waitForItem());
  EXPECT_EQ(host().itemService(), first);
  EXPECT_EQ(host().itemProperty("IconName"), "pill");
}

TEST_F(TheProgramInATray, KeepsTryingAWatcherThatIsNotReady) {
  restartHost({.failRegistrations = 2});
  EXPECT_TRUE(host().waitForItem());
}

TEST_F(TheProgramInATray, RegistersWithTheNextTrayWhenAWatcherLeavesMidCall) {
  restartHost({.ignoreRegistrations = 1});
  ASSERT_TRUE(host().waitForRegistrationCalls(1));
  // The watcher leaves with the call unanswered, and another tray takes its name at once.
  restartHost();
  EXPECT_TRUE(host().waitForItem());
  EXPECT_EQ(host().itemProperty("IconName"), "pill");
}

}  // namespace
}  // namespace tarnwick
