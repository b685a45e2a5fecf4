#include "shell/app_delegate.hpp"

#include "shell/tests/delegate_fixture.hpp"

namespace tarnwick {
namespace {

using testing::AnAppDelegate;
using ::testing::ElementsAre;
using testing::FakeSettings;
using ::testing::IsEmpty;

TEST_F(AnAppDelegate, ReadsTheSettingsAndDoesNothingElseWhenConstructed) {
  settings.values = {{"enabled", "true"}, {"mode", "Prevent Display Sleep"}};
  const AppDelegate& d = delegate();
  EXPECT_TRUE(d.enabled());
  EXPECT_EQ(d.mode(), SleepPreventionMode::displaySleep);
  EXPECT_EQ(d.appName(), "Tarnwick");
  EXPECT_FALSE(d.powerManager().assertion());
  EXPECT_EQ(d.statusItem(), nullptr);
  EXPECT_EQ(d.openMenu(), nullptr);
  EXPECT_THAT(journal.entries, IsEmpty());
}

TEST_F(AnAppDelegate, TakesIdleSleepForAnyModeButTheDisplayOne) {
  const std::vector<std::optional<std::string>> stored = {
      std::nullopt,     "", "Prevent Idle Sleep", "prevent display sleep", "Prevent Display Sleep ",
      "garbage\x01\xff"};
  for (const auto& text : stored) {
    FakeSettings s{journal};
    if (text) s.values["mode"] = *text;
    ShellPlatform p = platformWith(s, mainLoop);
    AppDelegate d(p);
    EXPECT_EQ(d.mode(), SleepPreventionMode::idleSleep) << text.value_or("(absent)");
    EXPECT_FALSE(d.enabled());
  }
  // Nothing is written back.
  EXPECT_THAT(journal.entries, IsEmpty());
}

TEST_F(AnAppDelegate, LaunchesInOrderWithoutAButton) {
  settings.values = {{"enabled", "true"}, {"mode", "Prevent Display Sleep"}};
  delegate().applicationDidFinishLaunching();
  EXPECT_THAT(journal.entries,
              ElementsAre("status item", "scan", "stdout Setting sleep to Prevent Display Sleep",
                          "create NoDisplaySleepAssertion 255 Tarnwick: Prevent Display Sleep",
                          "updater start", "subscribe"));
  EXPECT_TRUE(delegate().powerManager().assertion());
}

TEST_F(AnAppDelegate, LaunchesDisabledWithoutTakingALock) {
  delegate().applicationDidFinishLaunching();
  EXPECT_THAT(journal.entries, ElementsAre("status item", "scan", "updater start", "subscribe"));
  EXPECT_FALSE(delegate().powerManager().assertion());
}

TEST_F(AnAppDelegate, WiresTheButtonAndDrawsTheGlyphFromTheScan) {
  statusBar.withButton = true;
  blocker(500, "PreventUserIdleSystemSleep", "Backup");
  delegate().applicationDidFinishLaunching();
  EXPECT_THAT(journal.entries, ElementsAre("status item", "action", "scan", "image pills Tarnwick",
                                           "updater start", "subscribe"));
}

TEST(StatusSymbolName, FollowsPreventionAndOtherBlockers) {
  EXPECT_EQ(AppDelegate::statusSymbolName(false, false), "pill");
  EXPECT_EQ(AppDelegate::statusSymbolName(false, true), "pills");
  EXPECT_EQ(AppDelegate::statusSymbolName(true, false), "pill.fill");
  EXPECT_EQ(AppDelegate::statusSymbolName(true, true), "pills.fill");
}

}  // namespace
}  // namespace tarnwick
