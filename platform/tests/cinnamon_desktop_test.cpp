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
// session inhibited"). csd-power asks it IsInhibited when the session goes idle, and says
// nothing of it on the bus.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/tests/support/cinnamon_desktop.hpp"
#include "platform/tests/support/session_manager_suite.hpp"

namespace tarnwick {
namespace {

using testing::CinnamonDesktop;
using Inhibitors = std::vector<testing::Inhibitor>;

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
};

TEST_F(OnCinnamon, TheIconsClickKeepsTheDisplayOrTheSystemAwakeAsTheDesktopSays) {
  clickTheIconInEitherMode();
}

TEST_F(OnCinnamon, ItsCommandLineTogglesItInTheSession) { toggleFromTheCommandLine(); }

TEST_F(OnCinnamon, AnotherProgramsInhibitionsAreListedLiveOnceByName) {
  listOthersLiveOnceByName();
}

}  // namespace
}  // namespace tarnwick
