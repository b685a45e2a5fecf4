// The program in the real MATE 1.26 desktop (mate-panel 1.27), on Debian 12 and 13 alike:
// mate-panel's notification area under Xvfb, mate-session and mate-power-manager on the private
// session bus, the real logind on the private system bus
// (platform/tests/support/mate_desktop.hpp), started once for all the tests. Its tests take the
// steps of every desktop whose session manager speaks GNOME's interface
// (platform/tests/support/session_manager_suite.hpp): xdotool's clicks, the menu read on screen
// and through dbusmenu.
//
// MATE's session manager answers IsInhibited but has no InhibitedActions property, and takes no
// logind lock for the inhibitions it keeps; mate-power-manager follows its InhibitorAdded and
// InhibitorRemoved and asks IsInhibited, and says what it found only in its debug messages.

#include <gtest/gtest.h>

#include "platform/tests/support/mate_desktop.hpp"
#include "platform/tests/support/session_manager_suite.hpp"

namespace tarnwick {
namespace {

using testing::MateDesktop;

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
};

TEST_F(OnMate, TheIconsClickKeepsTheDisplayOrTheSystemAwakeAsTheDesktopSays) {
  clickTheIconInEitherMode();
}

TEST_F(OnMate, ItsCommandLineTogglesItInTheSession) { toggleFromTheCommandLine(); }

TEST_F(OnMate, AnotherProgramsInhibitionsAreListedLiveOnceByName) { listOthersLiveOnceByName(); }

}  // namespace
}  // namespace tarnwick
