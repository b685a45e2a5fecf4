// SPDX-License-Identifier: GPL-3.0-or-later

// The program in the real Cinnamon desktop (5.6 on Debian 12, 6.4 on Debian 13): the shell's panel
// with its status applet and xapp-sn-watcher under Xvfb, cinnamon-session and csd-power on the
// private session bus, the real logind on the private system bus
// (platform/tests/support/cinnamon_desktop.hpp), started once for all the tests. Its tests take
// the steps of every desktop whose session manager speaks GNOME's interface
// (platform/tests/support/session_manager_suite.hpp): xdotool's clicks, the menu read on screen
// and through dbusmenu.
//
// Cinnamon's session manager owns org.gnome.SessionManager and has GNOME's InhibitedActions; for
// the inhibitions of suspend it keeps it holds a logind lock of its own ("shutdown:sleep", "user
// session inhibited"). csd-power asks it IsInhibited whenever its inhibitions change, and says
// nothing of it on the bus: while suspend is inhibited it sets no alarm to suspend on idle, and
// while idleness is, none to blank the screen either. It never looks at logind's locks.
//
// The last tests leave the desktop idle, csd-power's times made short (CinnamonDesktop::
// kBlankAfter, kSuspendAfter), and watch the requests to sleep that reach logind: off, csd-power
// blanks the screen and asks logind to suspend; preventing idle sleep it blanks the screen but
// asks for no suspend within twice that time; preventing display sleep it does neither. Each
// starts with a move of the pointer, so that the idle time it waits through is its own.
//
// A person's own Suspend is not among them. Cinnamon's menu offers it in the Shut Down dialog,
// which cinnamon-session 6.4 shows without Suspend while an inhibition of suspend is in its list,
// and where 5.6 asks first (Suspend Anyway). On logind 257, which holds a strong lock against its
// own user too, cinnamon-session's own lock refuses the person's Suspend whatever the dialog
// does: the program says so in its tooltip, which the idle test of that mode checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/tests/support/cinnamon_desktop.hpp"
#include "platform/tests/support/session_manager_suite.hpp"
#include "platform/tests/support/sleep_requests.hpp"
#include "shell/app_delegate.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::CinnamonDesktop;
using Inhibitors = std::vector<testing::Inhibitor>;
using Clock = std::chrono::steady_clock;

// How late csd-power may be with its idle suspend on a busy machine.
constexpr auto kLate = 10s;

// Every request in `requests` from `from` on, for a failure message.
std::string described(const testing::SleepRequests& requests, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < requests.requests().size(); ++i) {
    text += requests.requests()[i].describe() + "\n";
  }
  return text;
}

class OnCinnamon : public testing::SessionManagerSuite<CinnamonDesktop, "Cinnamon"> {
 protected:
  // InhibitedActions and IsInhibited alike.
  bool sessionInhibits(bool idle, bool suspend) override {
    const std::uint32_t actions =
        (idle ? testing::kInhibitIdle : 0U) | (suspend ? testing::kInhibitSuspend : 0U);
    return probe().waitFor([&] {
      return probe().inhibitedActions() == actions &&
             probe().isInhibited(testing::kInhibitIdle) == idle &&
             probe().isInhibited(testing::kInhibitSuspend) == suspend;
    });
  }

  // The session manager's own logind lock for the session's suspend inhibitions is there while
  // suspend is inhibited, and gone otherwise.
  bool desktopAgrees(bool /*idle*/, bool suspend) override {
    const auto pid = static_cast<std::uint32_t>(desktop().sessionManagerPid());
    return buses().waitForInhibitors([&](const Inhibitors& list) {
      const auto locks = std::count_if(list.begin(), list.end(), [&](const auto& i) {
        return i.pid == pid && i.why == "user session inhibited" && i.mode == "block" &&
               i.what.find("sleep") != std::string::npos;
      });
      return locks == (suspend ? 1 : 0);
    });
  }

  // Input, as a hand on the mouse gives it: the session's idle time starts again from now. Each
  // time somewhere else, so that the pointer moves.
  Clock::time_point moveThePointer() {
    const int step = 40 * (moves_++ % 5);
    desktop().screen().hover(200 + step, 200 + step);
    return Clock::now();
  }

  // The desktop left idle for twice csd-power's time to suspend: no request to sleep reaches
  // logind meanwhile. Returns how many times csd-power blanked the screen.
  std::size_t stayIdle(testing::SleepRequests& requests) {
    const std::size_t from = requests.requests().size();
    const std::size_t blanked = desktop().blanks();
    moveThePointer();
    requests.serveFor(2 * CinnamonDesktop::kSuspendAfter);
    EXPECT_EQ(requests.requests().size(), from) << described(requests, from) << user().failure();
    return desktop().blanks() - blanked;
  }

 private:
  int moves_ = 0;
};

TEST_F(OnCinnamon, TheIconsClickKeepsTheDisplayOrTheSystemAwakeAsTheDesktopSays) {
  clickTheIconInEitherMode();
}

TEST_F(OnCinnamon, ItsCommandLineTogglesItInTheSession) { toggleFromTheCommandLine(); }

TEST_F(OnCinnamon, AnotherProgramsInhibitionsAreListedLiveOnceByName) {
  listOthersLiveOnceByName();
}

TEST_F(OnCinnamon, OffTheIdleDesktopBlanksTheScreenAndSuspends) {
  testing::SleepRequests requests(buses().systemBusAddress());
  user().start("Prevent Idle Sleep", false);
  ASSERT_TRUE(iconShown()) << user().failure();
  ASSERT_TRUE(sessionInhibits(false, false));

  const std::size_t from = requests.requests().size();
  const std::size_t blanked = desktop().blanks();
  const auto idleFrom = moveThePointer();
  const auto request = requests.waitForRequest(from, CinnamonDesktop::kSuspendAfter + kLate);
  ASSERT_TRUE(request) << "no request to sleep reached logind" << user().failure();
  const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - idleFrom);
  RecordProperty("idle_suspend_after_ms", std::to_string(idle.count()));
  EXPECT_EQ(request->member, "Suspend") << request->describe();
  EXPECT_EQ(request->pid, desktop().powerManagerPid()) << request->describe();
  EXPECT_GE(idle, CinnamonDesktop::kSuspendAfter - 1s) << request->describe();
  // csd-power asks for no answer; logind lets it through, for no lock holds sleep back.
  const auto locks = buses().listInhibitors();
  EXPECT_TRUE(std::none_of(locks.begin(), locks.end(), [](const testing::Inhibitor& lock) {
    return lock.mode == "block" && lock.what.find("sleep") != std::string::npos;
  }));
  // It blanked the screen first.
  EXPECT_GT(desktop().blanks(), blanked) << user().failure();
}

TEST_F(OnCinnamon, PreventingIdleSleepTheScreenBlanksButTheComputerStaysAwake) {
  testing::SleepRequests requests(buses().systemBusAddress());
  // csd-power sets its alarms again as the program's inhibition comes, each put off by doubling
  // while it is shorter than the idle time then: after the idle time of the test before, the
  // blank would come late. A move first keeps that idle time short.
  moveThePointer();
  user().start("Prevent Idle Sleep", true);
  ASSERT_TRUE(iconShown()) << user().failure();
  ASSERT_TRUE(user().logindHolds("sleep")) << user().failure();
  ASSERT_TRUE(sessionInhibits(false, true)) << user().failure();
  ASSERT_TRUE(desktopAgrees(false, true)) << user().failure();

  // The screen may blank, and in Cinnamon it does.
  EXPECT_GT(stayIdle(requests), 0U) << user().failure();

  // By now the program has read cinnamon-session's lock: where logind holds it against the
  // session's own user (logind 257, which has weak locks), the person's Suspend is held back.
  std::string said;
  const std::string heldBack(AppDelegate::kSuspendHeldBack);
  const std::string item = testing::trayItemOf(buses(), user().program().pid());
  if (testing::logindTakesWeakLocks()) {
    EXPECT_TRUE(testing::waitForToolTip(buses().sessionBusAddress(), item, heldBack, said))
        << "the ToolTip says: " << said;
  } else {
    const auto bus = testing::connectBus(buses().sessionBusAddress(), 10s);
    EXPECT_FALSE(testing::contains(testing::itemToolTip(bus.get(), item), heldBack));
  }
}

TEST_F(OnCinnamon, PreventingDisplaySleepKeepsTheScreenOnAndTheComputerAwake) {
  testing::SleepRequests requests(buses().systemBusAddress());
  moveThePointer();  // as above
  user().start("Prevent Display Sleep", true);
  ASSERT_TRUE(iconShown()) << user().failure();
  ASSERT_TRUE(user().logindHolds("idle")) << user().failure();
  ASSERT_TRUE(sessionInhibits(true, false)) << user().failure();

  EXPECT_EQ(stayIdle(requests), 0U) << user().failure();
}

}  // namespace
}  // namespace tarnwick
