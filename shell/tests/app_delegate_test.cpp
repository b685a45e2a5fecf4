// SPDX-License-Identifier: GPL-3.0-or-later

#include "shell/app_delegate.hpp"

#include <algorithm>
#include <cerrno>
#include <set>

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
  EXPECT_FALSE(d.menuOpen());
  EXPECT_FALSE(trayItem.shown);
  EXPECT_EQ(trayItem.intents, nullptr);
  EXPECT_THAT(journal.entries, IsEmpty());
}

TEST_F(AnAppDelegate, TakesIdleSleepForAnyModeButTheDisplayOne) {
  // The stored text must match exactly: a difference in case or one trailing space is enough to
  // fall back to idle sleep.
  const std::vector<std::optional<std::string>> stored = {
      std::nullopt,     "", "Prevent Idle Sleep", "prevent display sleep", "Prevent Display Sleep ",
      "garbage\x01\xff"};
  for (const auto& text : stored) {
    FakeSettings s{journal};
    if (text) s.values["mode"] = *text;
    ShellPlatform p = platformWith(s);
    // Declared after its settings and platform, which it refers to and which must outlive it. It
    // can live on the stack because it is never launched; answers of the platform need a delegate
    // owned by a shared_ptr.
    AppDelegate d(p);
    EXPECT_EQ(d.mode(), SleepPreventionMode::idleSleep) << text.value_or("(absent)");
    EXPECT_FALSE(d.enabled());
  }
  // Nothing is written back.
  EXPECT_THAT(journal.entries, IsEmpty());
}

TEST_F(AnAppDelegate, LaunchesInOrder) {
  settings.values = {{"enabled", "true"}, {"mode", "Prevent Display Sleep"}};
  delegate().applicationDidFinishLaunching();
  EXPECT_THAT(journal.entries, ElementsAre("image pill.fill Tarnwick",
                                           "stdout Setting sleep to Prevent Display Sleep",
                                           "create display Tarnwick: Prevent Display Sleep",
                                           "updater start", "subscribe", "scan"));
  EXPECT_TRUE(delegate().powerManager().assertion());
}

TEST_F(AnAppDelegate, LaunchesDisabledWithoutTakingALock) {
  delegate().applicationDidFinishLaunching();
  EXPECT_THAT(journal.entries,
              ElementsAre("image pill Tarnwick", "updater start", "subscribe", "scan"));
  EXPECT_FALSE(delegate().powerManager().assertion());
}

// The tray hears from the start what to show, the menu included, and the glyph is drawn again
// when the table has been read: nothing waits for it.
TEST_F(AnAppDelegate, ShowsItsItemAtOnceAndDrawsTheGlyphFromTheScan) {
  blocker(500, kSystem, "Backup");
  table.holdAnswers = true;
  delegate().applicationDidFinishLaunching();
  EXPECT_EQ(trayItem.intents, &delegate());
  ASSERT_TRUE(trayItem.shown);
  EXPECT_EQ(trayItem.shown->description, "Tarnwick");
  EXPECT_EQ(trayItem.menu().size(), 7U);
  EXPECT_FALSE(delegate().menuOpen());
  journal.entries.clear();
  ASSERT_TRUE(table.answer());
  EXPECT_THAT(journal.entries, ElementsAre("image pills Tarnwick"));
  // Nobody hears from it once it is gone.
  destroyDelegate();
  EXPECT_EQ(trayItem.intents, nullptr);
}

// Scans asked for while one is out make one more after it, not one each.
TEST_F(AnAppDelegate, FollowsAScanThatIsOutWithOneMore) {
  table.holdAnswers = true;
  delegate().applicationDidFinishLaunching();
  delegate().scan();
  delegate().scan();
  EXPECT_EQ(std::count(journal.entries.begin(), journal.entries.end(), "scan"), 1);
  journal.entries.clear();
  ASSERT_TRUE(table.answer());
  EXPECT_THAT(journal.entries, ElementsAre("scan"));
  // The reading that follows sees what came meanwhile.
  blocker(500, kSystem, "Backup");
  ASSERT_TRUE(table.answer());
  EXPECT_FALSE(table.answer());
  EXPECT_THAT(journal.entries, ElementsAre("scan", "image pills Tarnwick"));
}

// The system lost the lock (logind restarted without its state): the next reading finds it
// missing, and it is taken again without a word on standard output.
TEST_F(AnAppDelegate, TakesTheLockAgainWhenAReadingNoLongerListsIt) {
  settings.values = {{"enabled", "true"}};
  delegate().applicationDidFinishLaunching();
  ASSERT_EQ(assertions.held.size(), 1U);
  // From here a reading leaves out the program's own lock, although the delegate still holds its
  // id.
  table.ownLost = true;
  journal.entries.clear();
  delegate().scan();
  // The stale lock is let go of at once, but no new one is created until the retry timer fires.
  EXPECT_THAT(journal.entries, ElementsAre("scan", "release 7"));
  EXPECT_TRUE(delegate().powerManager().wantedButNotHeld());
  ASSERT_TRUE(retryTimer.fire());
  EXPECT_THAT(journal.entries,
              ElementsAre("scan", "release 7", "create system Tarnwick: Prevent Idle Sleep"));
  // Just the new id is left, so the lost lock 7 is not held beside its replacement 8.
  EXPECT_EQ(assertions.held, std::set<AssertionId>{8});
  EXPECT_TRUE(delegate().enabled());
}

// A lock that cannot be taken is never shown as held: the choice stays on and stored, the item
// says what is wrong, once per episode, and all returns to normal silently once it is held.
TEST_F(AnAppDelegate, ShowsAndSaysOnceThatPreventionIsNotHonoured) {
  assertions.failCreate = true;
  delegate().applicationDidFinishLaunching();
  journal.entries.clear();
  delegate().toggleEnabled();
  const std::string sentence =
      "Tarnwick cannot keep the computer awake: the login manager does not allow it. It will "
      "keep trying.";
  EXPECT_THAT(journal.entries,
              ElementsAre("store enabled=true", "stdout Setting sleep to Prevent Idle Sleep",
                          "create system Tarnwick: Prevent Idle Sleep",
                          "notify Tarnwick cannot keep the computer awake | The login manager does "
                          "not allow it. It will keep trying.",
                          "problem " + sentence, "image pill.fill.warning Tarnwick"));
  ASSERT_EQ(log.diagnostics.size(), 1U);
  EXPECT_THAT(log.diagnostics[0], ::testing::StartsWith(sentence));
  EXPECT_TRUE(delegate().enabled());
  EXPECT_EQ(settings.values["enabled"], "true");

  // Tries again, still failing: nothing more is said.
  journal.entries.clear();
  ASSERT_TRUE(retryTimer.fire());
  EXPECT_THAT(journal.entries, ElementsAre("create system Tarnwick: Prevent Idle Sleep"));

  // Held at last: back to normal without a word.
  assertions.failCreate = false;
  journal.entries.clear();
  ASSERT_TRUE(retryTimer.fire());
  EXPECT_THAT(journal.entries, ElementsAre("create system Tarnwick: Prevent Idle Sleep",
                                           "no problem", "image pill.fill Tarnwick"));
  EXPECT_EQ(log.diagnostics.size(), 1U);
  EXPECT_FALSE(delegate().problem());
}

TEST(ProblemSentence, NamesTheReasonInPlainWords) {
  // Either part of an error can settle the reason: the code where the name is empty, as with
  // -ETIMEDOUT, or the name where the code is 0. Text after a name, as in "NoReply (Method call
  // timed out)", does not hide it, but the longer name NoReplyAtAll must not pass for NoReply.
  // What is not recognised counts as "refused".
  const struct {
    Error error;
    const char* why;
  } cases[] = {
      {{-ETIMEDOUT, "", "Inhibit"}, "does not answer"},
      {{0, "org.freedesktop.DBus.Error.NoReply (Method call timed out)", "Inhibit"},
       "does not answer"},
      {{0, "org.freedesktop.DBus.Error.NoReplyAtAll", "Inhibit"}, "refused"},
      {{-EIO, "org.freedesktop.DBus.Error.NameHasNoOwner", "Inhibit"}, "is not running"},
      {{-ECONNREFUSED, "", "connecting to the system bus"}, "is not running"},
      {{-EACCES, "org.freedesktop.DBus.Error.AccessDenied", "Inhibit"}, "does not allow it"},
      {{-EINVAL, "org.example.Odd", "Inhibit"}, "refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppDelegate::problemSentence(c.error),
              std::string("Tarnwick cannot keep the computer awake: the login manager ") + c.why +
                  ". It will keep trying.");
  }
}

// Two independent choices make up the name: other blockers turn "pill" into "pills", and
// prevention being on adds ".fill". Both together give "pills.fill". The warning glyph is a
// constant of its own and not among these results.
TEST(StatusSymbolName, FollowsPreventionAndOtherBlockers) {
  EXPECT_EQ(AppDelegate::statusSymbolName(false, false), "pill");
  EXPECT_EQ(AppDelegate::statusSymbolName(false, true), "pills");
  EXPECT_EQ(AppDelegate::statusSymbolName(true, false), "pill.fill");
  EXPECT_EQ(AppDelegate::statusSymbolName(true, true), "pills.fill");
}

}  // namespace
}  // namespace tarnwick
