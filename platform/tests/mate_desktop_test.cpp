// SPDX-License-Identifier: GPL-3.0-or-later

// The program in the real MATE 1.26 desktop (mate-panel 1.27), on Debian 12 and 13 alike:
// mate-panel's notification area under Xvfb, mate-session and mate-power-manager on the private
// session bus, the real logind on the private system bus
// (platform/tests/support/mate_desktop.hpp), started once for all the tests. Its tests take the
// steps of every desktop whose session manager speaks GNOME's interface
// (platform/tests/support/session_manager_suite.hpp): xdotool's clicks, the menu read on screen
// and through dbusmenu.
//
// MATE's session manager answers IsInhibited but has no InhibitedActions property, and takes no
// logind lock for the inhibitions it keeps (Debian 13's no more than Debian 12's);
// mate-power-manager follows its InhibitorAdded and InhibitorRemoved and asks IsInhibited, and
// says what it found only in its debug messages.
//
// The last tests leave the desktop idle and watch what it does by itself, in the order the
// desktop's timers run: mate-power-manager blanks the screen once it has seen no input for a few
// seconds, and suspends the computer a few seconds after mate-session has counted the session
// idle, a minute after the last input (MateDesktop::kSessionIdleAfter; a minute is the shortest
// mate-session takes). Each test starts its idle time with a pointer motion. Every request to
// sleep is seen on its way to logind (SleepRequests). The person's own Suspend is asked for as
// MATE's menu does it, through mate-session's shutdown dialog, and mate-session makes the request.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/tests/support/mate_desktop.hpp"
#include "platform/tests/support/session_manager_suite.hpp"
#include "platform/tests/support/sleep_requests.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::MateDesktop;
using Clock = std::chrono::steady_clock;

// What the desktop's timers may run late by, on two busy cores.
constexpr auto kLate = 20s;

class OnMate : public testing::SessionManagerSuite<MateDesktop, "MATE"> {
 protected:
  // IsInhibited: MATE's session manager has no InhibitedActions.
  bool sessionInhibits(bool idle, bool suspend) override {
    return probe().waitFor([&] {
      return probe().isInhibited(testing::kInhibitIdle) == idle &&
             probe().isInhibited(testing::kInhibitSuspend) == suspend;
    });
  }

  // mate-power-manager has heard of it.
  bool desktopAgrees(bool idle, bool suspend) override {
    return desktop().waitForPowerManager(MateDesktop::PowerManagerView{idle, suspend});
  }

  // A pointer motion over the empty desktop, as the person moving the mouse: the screen's and
  // the session's idle time start again from now. Two moves, so that the pointer moves even
  // where it already was.
  Clock::time_point moveThePointer() {
    testing::XvfbScreen& screen = desktop().screen();
    screen.hover(screen.width() / 2, screen.height() / 2);
    screen.hover(screen.width() / 2 + 10, screen.height() / 2 + 10);
    return Clock::now();
  }

  // The program started on in `mode`, holding its `lock` in logind, with the session manager's
  // and mate-power-manager's word that it keeps the display (`display`) or the system awake.
  void startPreventing(const std::string& mode, const std::string& lock, bool display) {
    user().start(mode, true);
    ASSERT_TRUE(iconShown()) << user().failure();
    ASSERT_TRUE(user().logindHolds(lock)) << user().failure();
    ASSERT_TRUE(desktopAgrees(display, !display)) << user().failure();
  }

  // True once mate-session says the session is idle; false at the deadline.
  bool sessionGoesIdle(std::chrono::milliseconds deadline) {
    return probe().waitFor([&] { return probe().presence() == testing::kPresenceIdle; }, deadline);
  }

  // Every request to sleep that reached logind from `from` on, for failure messages.
  static std::string seen(const testing::SleepRequests& requests, std::size_t from = 0) {
    std::string text;
    for (std::size_t i = from; i < requests.requests().size(); ++i) {
      text += requests.requests()[i].describe() + "\n";
    }
    return text.empty() ? "none" : text;
  }

  // The person's own Suspend from MATE's menu, and the request that reaches logind for it (from
  // mate-session). `asked`: whether mate-session first shows its dialog of the programs that
  // inhibit suspend, where the person goes on with Suspend Anyway.
  testing::SleepRequest suspendFromTheMenu(testing::SleepRequests& requests, bool asked) {
    const std::size_t before = requests.requests().size();
    desktop().chooseSuspendInTheShutdownDialog();
    if (asked) {
      EXPECT_TRUE(desktop().waitForInhibitorsDialog()) << user().failure();
      user().shot("7-suspend-asked.png");
      desktop().chooseSuspendAnyway();
    }
    const auto request = requests.waitForAnswered(before, 10s);
    if (!request) throw std::runtime_error("no Suspend reached logind:\n" + user().failure());
    // Without an inhibitor of suspend mate-session asks logind at once, and nothing else.
    if (!asked) {
      EXPECT_FALSE(desktop().waitForInhibitorsDialog(0ms)) << user().failure();
    }
    return *request;
  }
};

TEST_F(OnMate, TheIconsClickKeepsTheDisplayOrTheSystemAwakeAsTheDesktopSays) {
  clickTheIconInEitherMode();
}

TEST_F(OnMate, ItsCommandLineTogglesItInTheSession) { toggleFromTheCommandLine(); }

TEST_F(OnMate, AnotherProgramsInhibitionsAreListedLiveOnceByName) { listOthersLiveOnceByName(); }

// Off, the desktop does what it does without the program: it blanks the screen, and once the
// session is idle its power manager asks logind to suspend, which lets it through.
TEST_F(OnMate, WhileItIsOffTheIdleDesktopBlanksAndSuspendsByItself) {
  testing::SleepRequests requests(buses().systemBusAddress());
  user().start("Prevent Idle Sleep", false);
  ASSERT_TRUE(iconShown()) << user().failure();
  ASSERT_TRUE(desktopAgrees(false, false)) << user().failure();
  const std::size_t said = desktop().powerManagerSaid();
  const auto idleFrom = moveThePointer();

  EXPECT_TRUE(desktop().waitForBlank(
      said, MateDesktop::kScreenIdleAfter + MateDesktop::kBlankAfterScreenIdle + kLate))
      << user().failure();
  ASSERT_TRUE(sessionGoesIdle(MateDesktop::kSessionIdleAfter + kLate)) << user().failure();
  const auto idle = Clock::now();
  const auto request = requests.waitForAnswered(0, MateDesktop::kRequestAfterSessionIdle + kLate);
  ASSERT_TRUE(request) << "no Suspend reached logind\n" << user().failure();
  const auto suspended = Clock::now();
  EXPECT_EQ(request->pid, desktop().powerManagerPid()) << request->describe();
  EXPECT_FALSE(request->refusedByInhibitor()) << request->describe();
  // It was the idle time that did it: not before the desktop's timers ran out.
  EXPECT_GE(idle - idleFrom, MateDesktop::kSessionIdleAfter - 1s);
  EXPECT_GE(suspended - idle, MateDesktop::kSuspendAfterSessionIdle - 2s);
  RecordProperty(
      "session_idle_ms",
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(idle - idleFrom).count()));
  RecordProperty(
      "suspend_after_session_idle_ms",
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(suspended - idle).count()));
  RecordProperty(
      "request_after_session_idle_ms",
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(request->read - idle).count()));
}

// In Prevent Idle Sleep the screen may blank and the session goes idle, but the power manager
// does not suspend: twice the time its request takes after the session went idle passes without
// one. The
// person's own Suspend goes through: mate-session first says that Tarnwick keeps the computer
// awake, and Suspend Anyway has it ask logind, which lets it through.
TEST_F(OnMate, InPreventIdleSleepTheIdleComputerStaysAwakeAndThePersonsOwnSuspendGoesThrough) {
  testing::SleepRequests requests(buses().systemBusAddress());
  ASSERT_NO_FATAL_FAILURE(startPreventing("Prevent Idle Sleep", "sleep", false));
  moveThePointer();

  ASSERT_TRUE(sessionGoesIdle(MateDesktop::kSessionIdleAfter + kLate)) << user().failure();
  requests.serveFor(2 * MateDesktop::kRequestAfterSessionIdle);
  EXPECT_TRUE(requests.requests().empty()) << seen(requests);
  user().shot("5-idle-kept-awake.png");

  const auto own = suspendFromTheMenu(requests, true);
  EXPECT_EQ(own.pid, desktop().sessionManagerPid()) << own.describe();
  EXPECT_FALSE(own.refusedByInhibitor()) << own.describe();
}

// In Prevent Display Sleep the screen stays on and the session never goes idle: the minute
// after which it would, and twice the time the power manager's request takes after that, pass
// without a blank or a request. (The session's minute is an X server alarm, exact to the
// millisecond: 60.05 s each time.) The person's own Suspend goes straight through.
TEST_F(OnMate, InPreventDisplaySleepTheScreenStaysOnAndThePersonsOwnSuspendGoesThrough) {
  testing::SleepRequests requests(buses().systemBusAddress());
  ASSERT_NO_FATAL_FAILURE(startPreventing("Prevent Display Sleep", "idle", true));
  const std::size_t said = desktop().powerManagerSaid();
  moveThePointer();

  EXPECT_FALSE(
      sessionGoesIdle(MateDesktop::kSessionIdleAfter + 2 * MateDesktop::kRequestAfterSessionIdle))
      << user().failure();
  requests.serveFor(0ms);
  EXPECT_TRUE(requests.requests().empty()) << seen(requests);
  EXPECT_FALSE(desktop().blankedSince(said)) << user().failure();
  user().shot("6-screen-kept-on.png");

  const auto own = suspendFromTheMenu(requests, false);
  EXPECT_EQ(own.pid, desktop().sessionManagerPid()) << own.describe();
  EXPECT_FALSE(own.refusedByInhibitor()) << own.describe();
}

}  // namespace
}  // namespace tarnwick
