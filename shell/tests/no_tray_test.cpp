// SPDX-License-Identifier: GPL-3.0-or-later

// A desktop without a tray (GNOME as it comes): the program runs unseen, and says so once a login.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "shell/app_delegate.hpp"
#include "shell/tests/delegate_fixture.hpp"

namespace tarnwick {
namespace {

using testing::AnAppDelegate;

// Runs the start of the program with no tray and reads the journal and the diagnostics for what
// the user was told. Such a launch starts trayTimer; a tray that comes first stops it, otherwise
// its firing marks the login, sends the notification and writes to standard error. The strings
// here must equal the journal's entries word for word, since count() and std::find compare whole
// entries.
const std::string kNotification = "notify " + std::string(AppDelegate::kNoTraySummary) + " | " +
                                  std::string(AppDelegate::kNoTrayBody);
const std::string kMark = "mark " + std::string(AppDelegate::kNoTrayMark);

class WithoutATray : public AnAppDelegate {
 protected:
  // The tray is taken away before the launch, because the launch is where the delegate decides
  // whether to start the delay.
  void launchWithoutATray() {
    tray.shown = false;
    delegate().applicationDidFinishLaunching();
  }
  [[nodiscard]] long count(const std::string& entry) const {
    return std::count(journal.entries.begin(), journal.entries.end(), entry);
  }
  // Both fragments must stand in one and the same diagnostic: the cause, and the commands that
  // still work without an icon.
  [[nodiscard]] bool saidOnStandardError() const {
    return std::any_of(log.diagnostics.begin(), log.diagnostics.end(), [](const std::string& d) {
      return d.find("no tray shows the icon") != std::string::npos &&
             d.find("tarnwick --status and tarnwick --toggle work") != std::string::npos;
    });
  }
};

TEST_F(WithoutATray, TheUserIsToldOnceAWhileAfterTheStart) {
  launchWithoutATray();
  ASSERT_TRUE(trayTimer.running());
  EXPECT_EQ(trayTimer.delays, std::vector<std::chrono::milliseconds>{AppDelegate::kTrayDelay});
  EXPECT_EQ(count(kNotification), 0);

  ASSERT_TRUE(trayTimer.fire());
  EXPECT_EQ(count(kNotification), 1);
  // Marked before the notification goes out.
  const auto mark = std::find(journal.entries.begin(), journal.entries.end(), kMark);
  const auto notification =
      std::find(journal.entries.begin(), journal.entries.end(), kNotification);
  // A missing mark would be end() and fail here too. A missing notification would pass, so its
  // count is checked first.
  EXPECT_LT(mark, notification);
  EXPECT_TRUE(loginMarks.marked(AppDelegate::kNoTrayMark));
  EXPECT_TRUE(saidOnStandardError());
  // Nothing more waits to say it again.
  EXPECT_FALSE(trayTimer.running());
}

TEST_F(WithoutATray, ATrayThatComesInTimeShowsTheIconAndNothingIsSaid) {
  launchWithoutATray();
  ASSERT_TRUE(trayTimer.running());
  tray.set(true);
  EXPECT_FALSE(trayTimer.running());
  EXPECT_EQ(count(kNotification), 0);
  EXPECT_EQ(count(kMark), 0);
  EXPECT_TRUE(log.diagnostics.empty());
}

TEST_F(WithoutATray, NothingIsSaidWhenATrayIsThereFromTheStart) {
  delegate().applicationDidFinishLaunching();
  EXPECT_FALSE(trayTimer.running());
  // A tray that goes away later is not missed: its watcher's return brings the icon back.
  tray.set(false);
  EXPECT_FALSE(trayTimer.running());
  EXPECT_EQ(count(kNotification), 0);
}

TEST_F(WithoutATray, ATrayThatComesAndGoesBeforeTheDelayIsNotMissedEither) {
  launchWithoutATray();
  tray.set(true);
  // A tray seen once ends the wait for good: its going away does not start the delay again.
  tray.set(false);
  EXPECT_FALSE(trayTimer.running());
  EXPECT_EQ(count(kNotification), 0);
}

TEST_F(WithoutATray, TheUserIsNotToldAgainAfterTheMarkOfThisLogin) {
  // Put straight into the set, so a mark entry in the journal could only come from the delegate
  // marking a second time.
  loginMarks.marks.insert(std::string(AppDelegate::kNoTrayMark));
  launchWithoutATray();
  ASSERT_TRUE(trayTimer.fire());
  EXPECT_EQ(count(kNotification), 0);
  EXPECT_EQ(count(kMark), 0);
  // Standard error still says it, for whoever started it from a terminal.
  EXPECT_TRUE(saidOnStandardError());
}

TEST_F(WithoutATray, AMarkThatCannotBeKeptStillLetsTheUserBeToldAndSaysWhy) {
  loginMarks.fail = true;
  launchWithoutATray();
  ASSERT_TRUE(trayTimer.fire());
  EXPECT_EQ(count(kNotification), 1);
  EXPECT_TRUE(std::any_of(log.diagnostics.begin(), log.diagnostics.end(), [](const auto& d) {
    return d.find("runtime folder") != std::string::npos;
  }));
}

TEST_F(WithoutATray, TheDelayEndsWithTheDelegate) {
  launchWithoutATray();
  ASSERT_TRUE(trayTimer.running());
  // A delay left running would fire after the delegate it belongs to is gone.
  destroyDelegate();
  EXPECT_FALSE(trayTimer.running());
}

}  // namespace
}  // namespace tarnwick
