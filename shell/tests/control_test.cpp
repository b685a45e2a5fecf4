// SPDX-License-Identifier: GPL-3.0-or-later

// The commands of the control interface, and prevention for a while.

#include "shell/tests/delegate_fixture.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::AControlledAppDelegate;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// FakeClock starts at this same number of seconds, so the two must change together. Every end of a
// period below is worked out from it: 90 seconds from the start is 1'800'000'090.
constexpr std::int64_t kStart = 1'800'000'000;  // the fake clock's time at the start

// Gives the form in which the end of a period is stored under "until", and also what
// FakeClock::timeOfDay writes after its "@", so one helper serves both checks.
std::string at(std::int64_t seconds) { return std::to_string(seconds); }

// The journal without the assertions' numbers, which count on from one delegate to the next.
std::vector<std::string> withoutIds(std::vector<std::string> entries) {
  // `entries` came by value, so the fixture's journal keeps its numbers. "release 7" and "release
  // 8" both become "release"; other entries stay as they are.
  for (auto& entry : entries) {
    if (entry.starts_with("release ")) entry = "release";
  }
  return entries;
}

// An empty expected journal stands for a command that finds nothing to change: it must not store,
// print, touch the lock or announce a new state.
TEST_F(AControlledAppDelegate, CarriesOutEachCommandAsTheMenuDoes) {
  const std::vector<std::string> on = {
      "store enabled=true", "stdout Setting sleep to Prevent Idle Sleep",
      "create system Tarnwick: Prevent Idle Sleep", "image pill.fill Tarnwick"};
  const std::vector<std::string> off = {"store enabled=false", "stdout disabling sleep mode",
                                        "release", "image pill Tarnwick"};
  const struct {
    const char* name;
    void (AppDelegate::*command)();
    std::vector<std::string> journal;
    bool enabledBefore;
    bool enabledAfter;
  } cases[] = {
      {"on while off", &AppDelegate::turnOn, on, false, true},
      {"on while on", &AppDelegate::turnOn, {}, true, true},
      {"off while on", &AppDelegate::turnOff, off, true, false},
      {"off while off", &AppDelegate::turnOff, {}, false, false},
      {"toggle while off", &AppDelegate::toggleEnabled, on, false, true},
      {"toggle while on", &AppDelegate::toggleEnabled, off, true, false},
  };
  for (const auto& c : cases) {
    journal.entries.clear();
    // The settings go in before the launch because a delegate reads them when it is constructed,
    // and launch() constructs a new one once the old one is destroyed.
    settings.values = {{"enabled", c.enabledBefore ? "true" : "false"}};
    destroyDelegate();
    launch();
    (delegate().*c.command)();
    EXPECT_EQ(withoutIds(journal.entries), c.journal) << c.name;
    EXPECT_EQ(delegate().enabled(), c.enabledAfter) << c.name;
    // launch() sets the count back to zero, so this sees the command alone. It asks whether a
    // change was announced, not how many times.
    EXPECT_EQ(stateChanges > 0, !c.journal.empty()) << c.name;
  }
}

TEST_F(AControlledAppDelegate, ChoosesAModeAsTheMenuDoes) {
  settings.values = {{"enabled", "true"}};
  launch();
  delegate().chooseMode(SleepPreventionMode::displaySleep);
  // The old lock is released before the new one is taken. No "image" entry follows, because the
  // glyph is the same for both modes and FakeTrayItem writes it down only when it differs.
  EXPECT_THAT(journal.entries,
              ElementsAre("store mode=Prevent Display Sleep", "stdout disabling sleep mode",
                          "release 7", "stdout Setting sleep to Prevent Display Sleep",
                          "create display Tarnwick: Prevent Display Sleep"));
  const PreventionState state = delegate().preventionState();
  EXPECT_TRUE(state.enabled);
  EXPECT_EQ(state.mode, SleepPreventionMode::displaySleep);
  EXPECT_TRUE(state.held);
  EXPECT_EQ(state.until, std::nullopt);
  EXPECT_TRUE(state.byPerson);
  EXPECT_GT(stateChanges, 0);
}

// Where the desktop holds the person's own Suspend back while the computer is kept from sleeping
// by itself, the item says so, and only then.
TEST_F(AControlledAppDelegate, SaysWhileOnThatTheDesktopHoldsSuspendBack) {
  const std::string heldBack(AppDelegate::kSuspendHeldBack);
  suspendHold.held = true;
  launch();
  // The desktop's hold is already set here, so it is prevention being off that keeps the text
  // empty.
  EXPECT_EQ(statusText(), std::nullopt);  // off
  delegate().turnOn();
  EXPECT_EQ(statusText(), heldBack);
  delegate().turnOnFor(90s);
  // With a period running the two sentences share the text, the period first and the hold on a
  // line of its own.
  EXPECT_EQ(statusText(), "Keeping the computer awake until @" + at(kStart + 90) + "\n" + heldBack);
  delegate().chooseMode(SleepPreventionMode::displaySleep);
  // The hold is still set, but the sentence about it goes away in the display mode.
  EXPECT_EQ(statusText(), "Keeping the display awake until @" + at(kStart + 90));
  delegate().chooseMode(SleepPreventionMode::idleSleep);
  delegate().turnOff();
  EXPECT_EQ(statusText(), std::nullopt);

  // Told by a reading of the table, as the desktop's lock comes and goes.
  suspendHold.held = false;
  delegate().turnOn();
  EXPECT_EQ(statusText(), std::nullopt);
  suspendHold.held = true;
  // Setting `held` tells nobody. The change of the table does, and the reading it leads to comes
  // after the refresh delay, so the timer has to be moved on before the text is checked.
  changes.change();
  refreshTimer.advance(AppDelegate::kRefreshDelay);
  EXPECT_EQ(statusText(), heldBack);
}

TEST_F(AControlledAppDelegate, TurnsOnForAWhileThenOffAsIfClicked) {
  launch();
  delegate().turnOnFor(90s);
  EXPECT_THAT(journal.entries, ElementsAre("store enabled=true", "store until=" + at(kStart + 90),
                                           "stdout Setting sleep to Prevent Idle Sleep",
                                           "create system Tarnwick: Prevent Idle Sleep",
                                           "image pill.fill Tarnwick"));
  EXPECT_EQ(statusText(), "Keeping the computer awake until @" + at(kStart + 90));
  EXPECT_EQ(delegate().preventionState().until, clock.now() + 90s);

  // The mode may change meanwhile; the period goes on, and says what it keeps awake.
  delegate().chooseMode(SleepPreventionMode::displaySleep);
  EXPECT_EQ(statusText(), "Keeping the display awake until @" + at(kStart + 90));

  journal.entries.clear();
  // Now kStart + 89, one second short of the end. The next second makes the clock equal to the due
  // time, which is enough for the work to run.
  clock.advance(89s);
  EXPECT_THAT(journal.entries, IsEmpty());
  clock.advance(1s);
  // The lock released is 8, since choosing the display mode gave up lock 7. The stored end is
  // emptied, not removed.
  EXPECT_THAT(journal.entries,
              ElementsAre("store enabled=false", "store until=", "stdout disabling sleep mode",
                          "release 8", "image pill Tarnwick"));
  EXPECT_FALSE(delegate().enabled());
  EXPECT_EQ(statusText(), std::nullopt);
  EXPECT_EQ(delegate().preventionState().until, std::nullopt);
}

// A new period counts from now and is not added to the one that runs: 3600 seconds asked for
// during the 60 give kStart + 3600, not kStart + 3660. Thirty days are cut to seven, which is
// 604800 seconds. Plain "on" keeps prevention on and drops the end.
TEST_F(AControlledAppDelegate, EndsOrReplacesAPeriodOnTheNextCommand) {
  const struct {
    const char* name;
    std::function<void(AppDelegate&)> command;
    bool enabled;
    std::optional<std::int64_t> until;
  } cases[] = {
      {"toggle", [](AppDelegate& d) { d.toggleEnabled(); }, false, std::nullopt},
      {"off", [](AppDelegate& d) { d.turnOff(); }, false, std::nullopt},
      {"on", [](AppDelegate& d) { d.turnOn(); }, true, std::nullopt},
      {"a new period", [](AppDelegate& d) { d.turnOnFor(3600s); }, true, kStart + 3600},
      {"a period longer than a week", [](AppDelegate& d) { d.turnOnFor(24h * 30); }, true,
       kStart + std::int64_t{7} * 24 * 3600},
  };
  for (const auto& c : cases) {
    settings.values.clear();
    destroyDelegate();
    launch();
    delegate().turnOnFor(60s);
    c.command(delegate());
    EXPECT_EQ(delegate().enabled(), c.enabled) << c.name;
    // operator[] makes an empty entry for a missing key, so an end never stored and one that was
    // emptied look alike here.
    EXPECT_EQ(settings.values["until"], c.until ? at(*c.until) : "") << c.name;
    // The clock holds one piece of work at a time. This shows that the old period's end was
    // cancelled or replaced, and would not switch prevention off later.
    EXPECT_EQ(clock.due(), c.until
                               ? std::optional(WallClock::TimePoint(std::chrono::seconds(*c.until)))
                               : std::nullopt)
        << c.name;
    // The desktop holds nothing back in this test, so a text can come only from a period.
    EXPECT_EQ(statusText().has_value(), c.until.has_value()) << c.name;
  }
}

// An end equal to the present time counts as passed. A leftover end is emptied when prevention is
// stored as off, while one that cannot be read is left as it stands and prevention stays on.
TEST_F(AControlledAppDelegate, GoesOnWithAPeriodAfterARestartUntilItsEnd) {
  const struct {
    const char* name;
    std::map<std::string, std::string> stored;
    bool enabled;  // after the launch
    std::map<std::string, std::string> storedAfter;
  } cases[] = {
      {"before the end",
       {{"enabled", "true"}, {"until", at(kStart + 60)}},
       true,
       {{"enabled", "true"}, {"until", at(kStart + 60)}}},
      {"after the end",
       {{"enabled", "true"}, {"until", at(kStart - 1)}},
       false,
       {{"enabled", "false"}, {"until", ""}}},
      {"at the end",
       {{"enabled", "true"}, {"until", at(kStart)}},
       false,
       {{"enabled", "false"}, {"until", ""}}},
      {"off with a period left over",
       {{"enabled", "false"}, {"until", at(kStart + 60)}},
       false,
       {{"enabled", "false"}, {"until", ""}}},
      {"an end that is not a time",
       {{"enabled", "true"}, {"until", "soon"}},
       true,
       {{"enabled", "true"}, {"until", "soon"}}},
  };
  for (const auto& c : cases) {
    settings.values = c.stored;
    destroyDelegate();
    assertions.held.clear();  // a program that ends leaves nothing held
    launch();
    EXPECT_EQ(delegate().enabled(), c.enabled) << c.name;
    // The whole map is compared, so a key that the launch added or changed without need would show
    // up too.
    EXPECT_EQ(settings.values, c.storedAfter) << c.name;
    EXPECT_EQ(assertions.held.size(), c.enabled ? 1U : 0U) << c.name;
  }
  // Restarted before the end, it ends at the same time.
  settings.values = {{"enabled", "true"}, {"until", at(kStart + 60)}};
  // The settings are already in place for the new delegate, which has to take the end from them:
  // nobody calls turnOnFor here.
  destroyDelegate();
  assertions.held.clear();
  launch();
  EXPECT_EQ(statusText(), "Keeping the computer awake until @" + at(kStart + 60));
  // Exactly the stored end, kStart + 60, as the clock has not moved before in this test.
  clock.advance(60s);
  EXPECT_FALSE(delegate().enabled());
  EXPECT_TRUE(assertions.held.empty());
}

}  // namespace
}  // namespace tarnwick
