// SPDX-License-Identifier: GPL-3.0-or-later

// Reasons to be on besides the person's switch: processes, applications, media; the person's
// off winning over them; the battery floor; the rules as stored.

#include "shell/tests/delegate_fixture.hpp"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = Reason::Kind;

// Checks the reasons for staying awake at three levels: the Reasons list alone, the reading and
// writing of rules, and a whole delegate fed by test media, application and power sources. A rule
// makes the delegate follow a source, whose reports start and end reasons, each known by its key.
// Prevention holds while the person's switch or a reason not dismissed asks for it, unless the
// battery is below the floor. The delegate tests read the outcome from the journal, the status
// text and the stored settings, and prepare the settings before the launch that reads them.
Reason reason(const std::string& key) { return {.kind = Kind::media, .key = key, .name = key}; }

// Keeps the order of the reasons, so the ElementsAre checks below test the order as well as the
// keys.
std::vector<std::string> keys(const std::vector<Reason>& reasons) {
  std::vector<std::string> found;
  found.reserve(reasons.size());
  for (const Reason& r : reasons) found.push_back(r.key);
  return found;
}

TEST(Reasons, AnOffWinsOverWhatHoldsThenUntilItEnds) {
  Reasons reasons;
  reasons.add(reason("a"));
  // set() replaces the whole list of its kind: "a" is not in the new media list, so it ends here
  // although nobody removed it.
  reasons.set(Kind::media, {reason("b")});
  reasons.add({.kind = Kind::process, .key = "p", .name = "make"});
  EXPECT_THAT(keys(reasons.counting()), ElementsAre("b", "p"));
  reasons.dismissAll();
  EXPECT_FALSE(reasons.any());
  // A reason that starts afterwards counts; one that went on does not.
  reasons.set(Kind::media, {reason("b"), reason("c")});
  // "b" was dismissed and is in the new list under the same key, so it went on and stays
  // dismissed, as does "p". Only "c" started after the off.
  EXPECT_THAT(keys(reasons.counting()), ElementsAre("c"));
  // One that ends and holds again is a new one.
  reasons.set(Kind::media, {reason("c")});
  reasons.set(Kind::media, {reason("b"), reason("c")});
  // The step before left "b" out, which ended it and its dismissal. The order is that of starting,
  // not that of the list passed in: "c" went on and keeps its place, "b" comes after it.
  EXPECT_THAT(keys(reasons.counting()), ElementsAre("c", "b"));
  reasons.remove("p");
  reasons.add({.kind = Kind::process, .key = "p", .name = "make"});
  EXPECT_THAT(keys(reasons.counting()), ElementsAre("c", "b", "p"));
}

TEST(AutomaticRules, AreReadAsStoredAndWhatIsNotARuleIsSetAside) {
  struct Case {
    std::string stored;
    std::vector<std::string> names;
    std::vector<std::string> ignored;
  };
  // Entries are split at the semicolons, stripped of blanks and dropped when empty. "media" is
  // named first wherever it stood, and an application without the ".desktop" ending gets it, so
  // "app:a.desktop" and "app:a" make one rule. Thus " app:firefox-esr ; media;;" becomes "media"
  // and "app:firefox-esr.desktop". What is refused is reported as it was written, without an added
  // ending.
  const std::vector<Case> cases = {
      {"", {}, {}},
      {"media", {"media"}, {}},
      {" app:firefox-esr ; media;;", {"media", "app:firefox-esr.desktop"}, {}},
      {"app:a.desktop;app:a;app:b.desktop", {"app:a.desktop", "app:b.desktop"}, {}},
      {"movies;app:;app:../x.desktop;app:a b;app:\x01.desktop;enabled=true",
       {},
       {"movies", "app:", "app:../x.desktop", "app:a b", "app:\x01.desktop", "enabled=true"}},
      {"app:" + std::string(300, 'a'), {}, {"app:" + std::string(300, 'a')}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ignored;
    const AutomaticRules rules = parseRules(c.stored, ignored);
    EXPECT_EQ(ruleNames(rules), c.names) << c.stored;
    EXPECT_EQ(ignored, c.ignored) << c.stored;
    // What is written is read back the same.
    std::vector<std::string> none;
    // The rules are compared, not the text: stray blanks, repeats and missing endings in the
    // stored text are not written back.
    EXPECT_EQ(parseRules(formatRules(rules), none), rules) << c.stored;
  }
}

TEST(AutomaticRules, TakeABatteryFloorFromOneToNinetyNinePercent) {
  // "2O" ends in the letter O: a number followed by anything but a percent sign is refused whole,
  // not read as 2. The last case does not fit a 32-bit int and must give no floor instead of a
  // wrapped number. "off" is what the delegate stores for no floor, so it has to read back as
  // none.
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"20", 20},
      {"1", 1},
      {"99", 99},
      {" 15 % ", 15},
      {"15%", 15},
      {"0", std::nullopt},
      {"100", std::nullopt},
      {"-5", std::nullopt},
      {"off", std::nullopt},
      {"", std::nullopt},
      {"2O", std::nullopt},
      {"999999999999", std::nullopt}};
  for (const auto& [text, floor] : cases) EXPECT_EQ(parseBatteryFloor(text), floor) << text;
}

TEST(AutomaticRules, PauseOnBatteryBelowTheFloorOnly) {
  // The comparison is strict: with a floor of 20, a charge of 19.5 pauses and 20.0 does not.
  EXPECT_TRUE(pausedForBattery(20, true, 19.5));
  EXPECT_FALSE(pausedForBattery(20, true, 20.0));
  EXPECT_FALSE(pausedForBattery(20, false, 5.0));  // charging
  EXPECT_FALSE(pausedForBattery(std::nullopt, true, 5.0));
  EXPECT_FALSE(pausedForBattery(20, true, std::nullopt));  // no battery known
}

// Adds nothing to its base but a suite name of its own. Each test calls launch() itself, once the
// settings and sources it needs are in place.
class AnAppDelegateWithReasons : public testing::AControlledAppDelegate {};

TEST_F(AnAppDelegateWithReasons, IsOnWhileAProcessRunsAndStoresNothingOfIt) {
  settings.values = {{"mode", "Prevent Display Sleep"}};
  launch();
  // The returned key is the only handle on this reason: processEnded() takes it to end the same
  // one.
  const std::string key = delegate().processStarted(Kind::command, "make");
  // The list is exact, so a "store" entry would fail it: this is how the test sees that the
  // process's reason is not saved.
  EXPECT_THAT(journal.entries, ElementsAre("stdout Setting sleep to Prevent Display Sleep",
                                           "create display Tarnwick: Prevent Display Sleep",
                                           "image pill.fill Tarnwick"));
  EXPECT_EQ(statusText(), "Keeping the display awake while make runs");
  EXPECT_TRUE(delegate().enabled());
  const PreventionState state = delegate().preventionState();
  EXPECT_TRUE(state.enabled);
  // enabled is true for whatever keeps it on; byPerson tells the person's own switch apart from a
  // reason.
  EXPECT_FALSE(state.byPerson);
  EXPECT_THAT(keys(state.reasons), ElementsAre(key));
  EXPECT_GT(stateChanges, 0);
  // The menu's switch shows it on at the next opening.
  delegate().menuOpening();
  EXPECT_EQ(trayItem.menu().front().checked, true);
  delegate().menuClosed();

  journal.entries.clear();
  delegate().processEnded(key);
  EXPECT_THAT(journal.entries,
              ElementsAre("stdout disabling sleep mode", "release 7", "image pill Tarnwick"));
  EXPECT_EQ(statusText(), std::nullopt);
  EXPECT_FALSE(delegate().enabled());
  EXPECT_EQ(settings.values.count("enabled"), 0U);
}

TEST_F(AnAppDelegateWithReasons, OneLockForAllReasonsAndTheirLinesInTheTooltip) {
  settings.values = {{"auto", "media;app:org.example.Editor"}};
  // The editor runs before the launch and no change is reported later, so its reason has to come
  // from what the delegate learns when it begins to follow it.
  runningApplications.apps = {{"org.example.Editor.desktop", "Editor"}};
  launch();
  EXPECT_THAT(runningApplications.followed, ElementsAre("org.example.Editor.desktop"));
  ASSERT_TRUE(media.handler);
  media.set({"mpv"});
  delegate().processStarted(Kind::process, "sleep");
  // Three reasons hold by now, but only the first took a lock; the others joined it and added a
  // line to the text.
  EXPECT_EQ(assertions.created.size(), 1U);
  // One line for each reason, in the order they started: the application at the launch, then the
  // media, then the process.
  EXPECT_EQ(statusText(),
            "Keeping the computer awake while Editor runs\n"
            "Keeping the computer awake while mpv plays media\n"
            "Keeping the computer awake while sleep runs");
}

TEST_F(AnAppDelegateWithReasons, ThePersonsOffWinsUntilANewReasonStarts) {
  settings.values = {{"auto", "media"}};
  launch();
  media.set({"mpv"});
  EXPECT_TRUE(delegate().preventing());
  const std::string key = delegate().processStarted(Kind::command, "make");
  journal.entries.clear();

  delegate().activate();  // the left click
  EXPECT_FALSE(delegate().enabled());
  EXPECT_THAT(journal.entries, ::testing::Contains("release 7"));
  EXPECT_EQ(glyph(), "pill");
  EXPECT_EQ(statusText(), std::nullopt);
  // What held at the click stays off while it goes on.
  media.set({"mpv"});
  EXPECT_FALSE(delegate().enabled());
  // A new reason turns it on; so does the same one starting again.
  media.set({"mpv", "Firefox"});
  EXPECT_TRUE(delegate().enabled());
  EXPECT_EQ(statusText(), "Keeping the computer awake while Firefox plays media");
  // This dismisses Firefox too. The empty report then ends both media reasons and their dismissals
  // with them, so mpv counts as new when it plays again.
  delegate().turnOff();
  media.set({});
  EXPECT_FALSE(delegate().enabled());
  media.set({"mpv"});
  EXPECT_TRUE(delegate().enabled());
  // The process that was turned off ends without a word.
  delegate().processEnded(key);
  EXPECT_TRUE(delegate().enabled());
  // Off stores the person's off; nothing ever stores an on of a rule.
  EXPECT_EQ(settings.values.at("enabled"), "false");
}

TEST_F(AnAppDelegateWithReasons, ALeftClickWhileOffTurnsItOnAsEver) {
  launch();
  // No reason holds here, so the click is the person's own on: it is stored, unlike the on that a
  // reason brings.
  delegate().activate();
  EXPECT_TRUE(delegate().enabled());
  EXPECT_TRUE(delegate().preventionState().byPerson);
  EXPECT_EQ(settings.values.at("enabled"), "true");
}

TEST_F(AnAppDelegateWithReasons, APeriodsEndLeavesTheOtherReasonsOn) {
  launch();
  delegate().processStarted(Kind::command, "make");
  delegate().turnOnFor(std::chrono::seconds(60));
  // The clock stands at 1800000000, so 60 seconds end at @1800000060. The person's period is named
  // first although make started before it.
  EXPECT_EQ(statusText(),
            "Keeping the computer awake until @1800000060\n"
            "Keeping the computer awake while make runs");
  journal.entries.clear();
  clock.advance(std::chrono::seconds(60));
  EXPECT_TRUE(delegate().preventing());
  // The lock must pass from the period to make without a gap: letting go and taking it again would
  // leave a release in the journal just cleared.
  EXPECT_THAT(journal.entries, ::testing::Not(::testing::Contains("release 7")));
  EXPECT_EQ(statusText(), "Keeping the computer awake while make runs");
}

TEST_F(AnAppDelegateWithReasons, PausesOnBatteryBelowTheFloorAndResumes) {
  settings.values = {{"enabled", "true"}, {"battery-floor", "20"}};
  power.now = {.onBattery = true, .percentage = 35.0};
  launch();
  ASSERT_TRUE(power.handler);
  EXPECT_TRUE(delegate().preventing());

  power.set({.onBattery = true, .percentage = 12.4});
  EXPECT_THAT(journal.entries,
              ElementsAre("stdout disabling sleep mode", "release 7", "image pill Tarnwick"));
  // The words give a whole number, 12, while the state below keeps the 12.4 that was reported.
  EXPECT_EQ(statusText(), "Paused: battery at 12 %");
  // A pause lets go of the lock but leaves the wish to be on, so prevention can resume by itself
  // when the pause ends.
  EXPECT_TRUE(delegate().enabled());
  const PreventionState state = delegate().preventionState();
  EXPECT_TRUE(state.paused);
  EXPECT_FALSE(state.held);
  EXPECT_EQ(state.battery, 12.4);
  // Falling further changes only the words.
  journal.entries.clear();
  power.set({.onBattery = true, .percentage = 11.0});
  EXPECT_THAT(journal.entries, IsEmpty());
  EXPECT_EQ(statusText(), "Paused: battery at 11 %");

  // The charge is still 11, below the floor of 20: leaving battery power is enough to end the
  // pause.
  power.set({.onBattery = false, .percentage = 11.0});  // plugged in
  EXPECT_TRUE(delegate().preventing());
  EXPECT_EQ(statusText(), std::nullopt);
  EXPECT_THAT(journal.entries, ::testing::Contains("create system Tarnwick: Prevent Idle Sleep"));

  // Off, the floor is only a rule: nothing pauses, nothing is said.
  delegate().turnOff();
  power.set({.onBattery = true, .percentage = 5.0});
  EXPECT_EQ(statusText(), std::nullopt);
  EXPECT_FALSE(delegate().preventionState().paused);
}

TEST_F(AnAppDelegateWithReasons, StoresItsRulesAndFollowsThemAgainAfterARestart) {
  launch();
  // A source has a handler only while a rule needs it; with no rules stored, nothing is watched.
  EXPECT_FALSE(media.handler);
  EXPECT_FALSE(power.handler);
  EXPECT_TRUE(delegate().addAutomaticRule("media"));
  // A rule already there is not added twice, and the false says so.
  EXPECT_FALSE(delegate().addAutomaticRule("media"));
  EXPECT_TRUE(delegate().addAutomaticRule("app:firefox-esr.desktop"));
  delegate().setBatteryFloor(15);
  EXPECT_EQ(settings.values.at("auto"), "media;app:firefox-esr.desktop");
  EXPECT_EQ(settings.values.at("battery-floor"), "15");
  EXPECT_TRUE(media.handler);
  EXPECT_TRUE(power.handler);
  // Each watcher started once: another rule does not make it forget what it knows.
  delegate().setBatteryFloor(10);
  EXPECT_TRUE(delegate().addAutomaticRule("app:org.gnome.Evince"));
  EXPECT_EQ(media.starts, 1);
  EXPECT_EQ(power.starts, 1);
  // Added without the ".desktop" ending and removed with it: both spellings name the same rule.
  EXPECT_TRUE(delegate().removeAutomaticRule("app:org.gnome.Evince.desktop"));
  delegate().setBatteryFloor(15);
  // A reason that holds when the delegate goes, so that the check after the restart has something
  // that could wrongly come back.
  delegate().processStarted(Kind::command, "make");

  destroyDelegate();
  // A handler left behind would call into a delegate that no longer exists.
  EXPECT_FALSE(media.handler);
  launch();
  // The rules come back; the process's reason does not.
  EXPECT_TRUE(media.handler);
  EXPECT_THAT(runningApplications.followed, ElementsAre("firefox-esr.desktop"));
  EXPECT_EQ(delegate().preventionState().rules.batteryFloor, 15);
  EXPECT_FALSE(delegate().enabled());

  EXPECT_TRUE(delegate().removeAutomaticRule("media"));
  delegate().setBatteryFloor(std::nullopt);
  EXPECT_FALSE(media.handler);
  EXPECT_FALSE(power.handler);
  EXPECT_EQ(settings.values.at("auto"), "app:firefox-esr.desktop");
  EXPECT_EQ(settings.values.at("battery-floor"), "off");
  // A rule that goes takes its reasons with it.
  runningApplications.set({{"firefox-esr.desktop", "Firefox"}});
  EXPECT_TRUE(delegate().enabled());
  EXPECT_TRUE(delegate().removeAutomaticRule("app:firefox-esr.desktop"));
  EXPECT_FALSE(delegate().enabled());
}

TEST_F(AnAppDelegateWithReasons, SaysOnceWhichStoredRuleItIgnoresAndKeepsTheRest) {
  settings.values = {{"auto", "media;movies"}, {"battery-floor", "lots"}, {"enabled", "true"}};
  launch();
  EXPECT_TRUE(media.handler);
  EXPECT_TRUE(delegate().enabled());
  // A floor that cannot be read counts as none; no other number takes its place.
  EXPECT_EQ(delegate().preventionState().rules.batteryFloor, std::nullopt);
  // Said when the settings were read, once.
  EXPECT_THAT(log.diagnostics,
              ElementsAre("the settings file's rule 'movies' is not one Tarnwick knows: "
                          "it is ignored",
                          "the settings file's battery floor 'lots' is not a percentage "
                          "from 1 to 99: it is ignored"));
}

}  // namespace
}  // namespace tarnwick
