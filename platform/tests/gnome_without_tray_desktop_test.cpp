// SPDX-License-Identifier: GPL-3.0-or-later

// The program in GNOME as it comes, without the AppIndicator extension: there is no tray to show
// its icon in. It runs all the same, its command line works, and GNOME's own notifications tell
// the user why nothing shows and what to do, once a login. One desktop serves every test of this
// binary (platform/tests/support/desktop_suite.hpp); each test starts the program afresh.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/tests/support/command_line.hpp"
#include "platform/tests/support/desktop_suite.hpp"
#include "platform/tests/support/gnome_desktop.hpp"
#include "shell/app_delegate.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::GnomeDesktopWithoutTray;
using testing::Subprocess;
using Notification = testing::GnomeDesktop::Notification;

// What standard error says at every start without a tray.
constexpr const char* kSaid = "no tray shows the icon";
// How long the program gives a tray to come, and some more for a busy machine.
constexpr auto kToldWithin = AppDelegate::kTrayDelay + 10s;

std::string describe(const std::vector<Notification>& list) {
  std::string text;
  for (const auto& n : list) text += "[" + n.source + ": " + n.title + " | " + n.body + "] ";
  return text.empty() ? "(none)" : text;
}

class InGnomeWithoutATray
    : public testing::DesktopSuite<GnomeDesktopWithoutTray, "GNOME without a tray"> {
 protected:
  void startTest() override {
    std::filesystem::remove_all(std::filesystem::path(desktop().configHome()) / "tarnwick");
  }

  void endTest() override {
    if (tarnwick_) {
      EXPECT_EQ(tarnwick_->terminate(10s), 0) << tarnwick_->stderrText();
      tarnwick_.reset();
    }
  }

  void startTarnwick() {
    tarnwick_ = std::make_unique<Subprocess>(std::vector<std::string>{testing::program()},
                                             desktop().environment());
  }

  // The program's notifications in GNOME's message tray.
  std::vector<Notification> told() {
    auto all = desktop().notifications();
    std::erase_if(all, [](const Notification& n) { return n.source != "Tarnwick"; });
    return all;
  }
};

TEST_F(InGnomeWithoutATray, TellsTheUserOnceALoginThatItRunsWithoutAnIcon) {
  startTarnwick();
  // Standard error says it after the notification has gone out.
  EXPECT_TRUE(tarnwick().waitForStderr(kSaid, kToldWithin)) << tarnwick().stderrText();
  std::vector<Notification> shown;
  EXPECT_TRUE(desktop().waitFor([&] {
    shown = told();
    return !shown.empty();
  })) << "the message tray holds "
      << describe(desktop().notifications()) << "; " << failure();
  ASSERT_EQ(shown.size(), 1U) << describe(shown);
  EXPECT_EQ(shown[0].title, AppDelegate::kNoTraySummary);
  EXPECT_EQ(shown[0].body, AppDelegate::kNoTrayBody);

  // Meanwhile the command line turns it on and says so (3: on, with logind's lock on its way).
  EXPECT_EQ(testing::runCommandLine({"--toggle"}).status, 0);
  const int status = testing::runCommandLine({"--status"}).status;
  EXPECT_TRUE(status == 0 || status == 3) << status;

  // Started again in the same login, it says so on standard error alone: the notification sent
  // before that line would be in the message tray by now.
  ASSERT_EQ(tarnwick().terminate(10s), 0) << tarnwick().stderrText();
  startTarnwick();
  EXPECT_TRUE(tarnwick().waitForStderr("the user was told at an earlier start", kToldWithin))
      << tarnwick().stderrText();
  // Whatever the shell had to do with the second start is done once it answers the next call.
  const auto later = told();
  EXPECT_EQ(later.size(), 1U) << describe(later);
}

}  // namespace
}  // namespace tarnwick
