// SPDX-License-Identifier: GPL-3.0-or-later

// The status menu, the intents the tray reports and the commands of the menu.

#include "shell/tests/delegate_fixture.hpp"

namespace tarnwick {
namespace {

using testing::AnAppDelegate;
using testing::describe;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::NamedApplication;
using Policy = RunningApplication::ActivationPolicy;

TEST_F(AnAppDelegate, BuildsSevenItemsWhenNobodyElseKeepsTheComputerAwake) {
  const auto menu = delegate().buildStatusMenu();
  EXPECT_THAT(describe(menu), ElementsAre("Prevent Sleep", "---", "Start at Login", "Mode >", "---",
                                          "Check for Updates\u2026 (off)", "Quit Tarnwick ^q"));
  // Each entry says what choosing it does; the toggles say they toggle.
  using Kind = MenuCommand::Kind;
  EXPECT_EQ(menu[0].command, MenuCommand::of(Kind::toggle));
  EXPECT_EQ(menu[0].checked, false);
  EXPECT_EQ(menu[2].command, MenuCommand::of(Kind::startAtLogin));
  EXPECT_EQ(menu[2].checked, false);
  EXPECT_EQ(menu[3].command, std::nullopt);
  EXPECT_EQ(menu[5].command, MenuCommand::of(Kind::checkForUpdates));
  EXPECT_EQ(menu[6].command, MenuCommand::of(Kind::quit));
  for (const std::size_t i : {3, 5, 6}) EXPECT_EQ(menu[i].checked, std::nullopt) << i;
  // Building asks and changes nothing: the blockers come from the last scan.
  EXPECT_THAT(journal.entries, IsEmpty());
}

TEST_F(AnAppDelegate, ListsOtherApplicationsInTwoGroupsAfterTheToggle) {
  settings.values["enabled"] = "true";
  loginItem.state = LoginItemStatus::enabled;
  updater.canCheck = true;
  applications.apps[601] = std::make_shared<NamedApplication>("Videos", "totem");
  applications.apps[602] =
      std::make_shared<NamedApplication>(std::nullopt, "/icons/agent.png", Policy::accessory);
  applications.apps[603] = std::make_shared<NamedApplication>("Locked", "lock", Policy::prohibited);
  blocker(601, kDisplay, "Videos");
  blocker(602, kSystem, "agent");
  blocker(603, kDisplay, "Locked");
  blocker(604, kSystem, "backup");
  delegate().scan();

  const auto menu = delegate().buildStatusMenu();
  EXPECT_THAT(describe(menu),
              ElementsAre("Prevent Sleep [x]", "---", "# Also Preventing Display Sleep",
                          "Locked (off)", "Videos <totem> 'Bring Videos to the front'", "---",
                          "# Also Preventing System Sleep", "agent </icons/agent.png>",
                          "backup (off)", "---", "Start at Login [x]", "Mode >", "---",
                          "Check for Updates\u2026", "Quit Tarnwick ^q"));
  // An application's icon is shown at 16 by 16.
  for (const int at : {4, 7}) {
    ASSERT_TRUE(menu[at].icon) << at;
    EXPECT_EQ(menu[at].icon->width, 16) << at;
    EXPECT_EQ(menu[at].icon->height, 16) << at;
  }
  // A disabled blocker does nothing; an enabled one brings its application to the front.
  EXPECT_EQ(menu[3].command, std::nullopt);
  EXPECT_EQ(menu[4].command, MenuCommand::activating(applications.apps[601]));
  EXPECT_EQ(menu[7].command, MenuCommand::activating(applications.apps[602]));
  // Neither is a toggle.
  EXPECT_EQ(menu[3].checked, std::nullopt);
  EXPECT_EQ(menu[4].checked, std::nullopt);
}

TEST_F(AnAppDelegate, NamesTheGroupsForOtherAppsWhilePreventionIsOff) {
  blocker(601, kSystem, "backup");
  delegate().scan();
  EXPECT_THAT(describe(delegate().buildStatusMenu()),
              ElementsAre("Prevent Sleep", "---", "# Other Apps Preventing System Sleep",
                          "backup (off)", "---", "Start at Login", "Mode >", "---",
                          "Check for Updates\u2026 (off)", "Quit Tarnwick ^q"));
}

TEST_F(AnAppDelegate, ChecksExactlyTheCurrentModeInTheSubmenu) {
  for (auto [stored, expected] : {std::pair{"Prevent Display Sleep", 0}, {"", 1}}) {
    settings.values["mode"] = stored;
    AppDelegate d(platform);
    const auto menu = d.buildStatusMenu();
    const auto& modes = menu[3].submenu;
    ASSERT_EQ(modes.size(), 2U);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(modes[i].label, SleepPreventionMode::allCases[i].rawValue());
      EXPECT_EQ(modes[i].checked, static_cast<int>(i) == expected);
      EXPECT_EQ(modes[i].command, MenuCommand::selecting(SleepPreventionMode::allCases[i]));
    }
  }
}

TEST_F(AnAppDelegate, ShowsOnlyARegisteredLoginItemAsChecked) {
  for (auto status : {LoginItemStatus::notRegistered, LoginItemStatus::requiresApproval,
                      LoginItemStatus::notFound}) {
    loginItem.state = status;
    EXPECT_EQ(delegate().buildStatusMenu()[2].checked, false);
  }
}

// A left click turns prevention on or off, and the menu is built afresh: trays show their copy of
// it at the next opening before they hear of what changed.
TEST_F(AnAppDelegate, TogglesOnALeftClickAndBringsTheTraysCopyOfTheMenuUpToDate) {
  delegate().applicationDidFinishLaunching();
  ASSERT_NE(trayItem.intents, nullptr);
  for (const bool on : {true, false}) {
    journal.entries.clear();
    trayItem.intents->activate();
    EXPECT_EQ(delegate().enabled(), on);
    EXPECT_EQ(journal.entries.front(), std::string("store enabled=") + (on ? "true" : "false"));
    EXPECT_EQ(trayItem.menu()[0].checked, on);
    EXPECT_TRUE(delegate().menuOpen());
    // Nothing is read afresh for it.
    EXPECT_EQ(std::count(journal.entries.begin(), journal.entries.end(), "scan"), 0);
  }
}

// Each opening shows a menu built from the state of that moment, and reads the table again.
TEST_F(AnAppDelegate, BuildsTheMenuAfreshAtEachOpening) {
  delegate().applicationDidFinishLaunching();
  delegate().toggleEnabled();  // from the command line: the menu shown is left as it was
  EXPECT_EQ(trayItem.menu()[0].checked, false);
  loginItem.state = LoginItemStatus::enabled;
  updater.canCheck = true;
  journal.entries.clear();
  trayItem.intents->menuOpening();
  EXPECT_THAT(describe(trayItem.menu()),
              ElementsAre("Prevent Sleep [x]", "---", "Start at Login [x]", "Mode >", "---",
                          "Check for Updates\u2026", "Quit Tarnwick ^q"));
  EXPECT_THAT(journal.entries, ElementsAre("scan"));
}

TEST_F(AnAppDelegate, ShowsNothingBeforeTheLaunch) {
  delegate().menuOpening();
  delegate().toggleEnabled();
  EXPECT_FALSE(trayItem.shown);
}

TEST_F(AnAppDelegate, CountsTheMenuOpenUntilItCloses) {
  delegate().applicationDidFinishLaunching();
  EXPECT_FALSE(delegate().menuOpen());
  delegate().menuOpening();
  EXPECT_TRUE(delegate().menuOpen());
  delegate().menuClosed();
  EXPECT_FALSE(delegate().menuOpen());
}

TEST_F(AnAppDelegate, TogglesStoringFirstThenTakingTheLockThenRedrawing) {
  settings.values["mode"] = "Prevent Display Sleep";
  delegate().applicationDidFinishLaunching();
  journal.entries.clear();

  choose(trayItem.menu()[0]);
  EXPECT_THAT(
      journal.entries,
      ElementsAre("store enabled=true", "stdout Setting sleep to Prevent Display Sleep",
                  "create display Tarnwick: Prevent Display Sleep", "image pill.fill Tarnwick"));
  journal.entries.clear();
  delegate().toggleEnabled();
  EXPECT_THAT(journal.entries, ElementsAre("store enabled=false", "stdout disabling sleep mode",
                                           "release 7", "image pill Tarnwick"));
}

TEST_F(AnAppDelegate, SelectsAModeByStoringItThenReplacingTheLock) {
  settings.values = {{"enabled", "true"}, {"mode", "Prevent Idle Sleep"}};
  delegate().applicationDidFinishLaunching();
  const auto modes = trayItem.menu()[3].submenu;

  journal.entries.clear();
  choose(modes[1]);  // the current mode again
  EXPECT_THAT(journal.entries,
              ElementsAre("store mode=Prevent Idle Sleep", "stdout disabling sleep mode",
                          "release 7", "stdout Setting sleep to Prevent Idle Sleep",
                          "create system Tarnwick: Prevent Idle Sleep"));

  journal.entries.clear();
  choose(modes[0]);
  EXPECT_EQ(delegate().mode(), SleepPreventionMode::displaySleep);
  EXPECT_EQ(journal.entries.front(), "store mode=Prevent Display Sleep");
  EXPECT_EQ(journal.entries.back(), "create display Tarnwick: Prevent Display Sleep");
}

// A setting that cannot be saved is said, and the command is carried out all the same.
TEST_F(AnAppDelegate, GoesOnWithACommandWhoseSettingCannotBeSaved) {
  delegate().applicationDidFinishLaunching();
  settings.failWrites = true;
  const auto menu = trayItem.menu();
  const auto& modes = menu[3].submenu;
  const struct {
    const char* name;
    std::function<void()> command;
    std::vector<std::string> journal;
  } cases[] = {
      {"toggle on",
       [&] { choose(menu[0]); },
       {"store enabled=true", "stdout Setting sleep to Prevent Idle Sleep",
        "create system Tarnwick: Prevent Idle Sleep", "image pill.fill Tarnwick"}},
      {"other mode",
       [&] { choose(modes[0]); },
       {"store mode=Prevent Display Sleep", "stdout disabling sleep mode", "release 7",
        "stdout Setting sleep to Prevent Display Sleep",
        "create display Tarnwick: Prevent Display Sleep"}},
  };
  for (const auto& c : cases) {
    journal.entries.clear();
    log.diagnostics.clear();
    c.command();
    EXPECT_EQ(journal.entries, c.journal) << c.name;
    ASSERT_EQ(log.diagnostics.size(), 1U) << c.name;
    EXPECT_THAT(log.diagnostics[0], ::testing::StartsWith("could not save the settings")) << c.name;
  }
  EXPECT_TRUE(delegate().enabled());
  EXPECT_EQ(delegate().mode(), SleepPreventionMode::displaySleep);
}

TEST_F(AnAppDelegate, SelectsAModeWhileOffWithoutALock) {
  const auto menu = delegate().buildStatusMenu();
  journal.entries.clear();
  choose(menu[3].submenu[0]);
  EXPECT_THAT(journal.entries, ElementsAre("store mode=Prevent Display Sleep"));
}

TEST_F(AnAppDelegate, BringsNothingToTheFrontForACommandWithoutAnApplication) {
  delegate().applicationDidFinishLaunching();
  journal.entries.clear();
  delegate().run(MenuCommand::activating(nullptr));
  EXPECT_THAT(journal.entries, IsEmpty());
}

TEST_F(AnAppDelegate, BringsTheChosenApplicationToTheFront) {
  auto app = std::make_shared<NamedApplication>("Videos");
  applications.apps[601] = app;
  blocker(601, kDisplay, "Videos");
  delegate().scan();
  const auto menu = delegate().buildStatusMenu();
  journal.entries.clear();
  choose(menu[3]);
  EXPECT_EQ(app->activations, 1);
  EXPECT_THAT(journal.entries, IsEmpty());
}

// The desktop's side of a tray on Wayland: a token before each click it reports, the opening of
// the menu counting as one, and the choice made in that menu reported without one.
class AnAppDelegateOnWayland : public AnAppDelegate {
 protected:
  void SetUp() override {
    applications.apps[601] = app;
    blocker(601, kDisplay, "Videos");
    delegate().applicationDidFinishLaunching();
    delegate().scan();
  }
  void giveToken(const std::string& token) { trayItem.intents->activationTokenGiven(token); }
  // The tray opens the menu; the entry chosen in it is the blocker's.
  MenuEntry openMenu() {
    trayItem.intents->menuOpening();
    trayItem.intents->menuOpening();  // trays say it more than once
    return trayItem.menu()[3];
  }
  void chooseBlocker(const MenuEntry& entry) {
    trayItem.intents->menuClosed();  // Qt's menus close before they report the choice
    choose(entry);
  }
  void leftClick() { trayItem.intents->activate(); }

  std::shared_ptr<NamedApplication> app = std::make_shared<NamedApplication>("Videos");
};

TEST_F(AnAppDelegateOnWayland, PassesTheTokenOfTheMenusOpeningOnToTheApplicationChosen) {
  giveToken("kwin-1");
  chooseBlocker(openMenu());
  giveToken("kwin-2");
  chooseBlocker(openMenu());
  EXPECT_THAT(app->tokens, ElementsAre("kwin-1", "kwin-2"));
}

TEST_F(AnAppDelegateOnWayland, UsesEachTokenForOneClickOnly) {
  // Chosen twice in one opening: the second choice has no token left.
  giveToken("kwin-1");
  const MenuEntry entry = openMenu();
  chooseBlocker(entry);
  choose(entry);
  // The token of a menu closed without a choice stays behind when it opens again without one.
  giveToken("kwin-2");
  openMenu();
  trayItem.intents->menuClosed();
  chooseBlocker(openMenu());
  // A left click uses up the token it came with: it brings nothing to the front.
  giveToken("kwin-3");
  leftClick();
  chooseBlocker(openMenu());
  EXPECT_THAT(app->tokens, ElementsAre("kwin-1", "", "", ""));
}

TEST_F(AnAppDelegateOnWayland, PassesOnATokenGivenWithTheChoiceItself) {
  const MenuEntry entry = openMenu();
  giveToken("kwin-1");
  chooseBlocker(entry);
  // A desktop that gives none: no token.
  chooseBlocker(openMenu());
  EXPECT_THAT(app->tokens, ElementsAre("kwin-1", ""));
}

TEST_F(AnAppDelegate, ListsAnApplicationOutOfReachAsItselfWithoutOfferingIt) {
  auto app = std::make_shared<NamedApplication>("Videos", "totem", Policy::outOfReach);
  applications.apps[601] = app;
  blocker(601, kDisplay, "Videos");
  applications.apps[602] =
      std::make_shared<NamedApplication>(std::nullopt, std::nullopt, Policy::outOfReach);
  blocker(602, kDisplay, "backup");
  delegate().scan();
  const auto menu = delegate().buildStatusMenu();
  EXPECT_THAT(describe(menu),
              ::testing::IsSupersetOf(
                  {"backup (off) 'Tarnwick cannot bring backup to the front in this session'",
                   "Videos (off) <totem> 'Tarnwick cannot bring Videos to the front in this "
                   "session'"}));
  // Nothing to choose.
  EXPECT_EQ(menu[3].command, std::nullopt);
  EXPECT_EQ(menu[4].command, std::nullopt);
}

TEST_F(AnAppDelegate, RegistersOrUnregistersTheLoginItemByItsStatus) {
  for (const bool fail : {false, true}) {
    for (auto [status, call] : {std::pair{LoginItemStatus::enabled, "login unregister"},
                                {LoginItemStatus::notRegistered, "login register"},
                                {LoginItemStatus::requiresApproval, "login register"},
                                {LoginItemStatus::notFound, "login register"}}) {
      loginItem.state = status;
      loginItem.fail = fail;
      journal.entries.clear();
      log.diagnostics.clear();
      choose(delegate().buildStatusMenu()[2]);
      EXPECT_THAT(journal.entries, ElementsAre(call));
      // A failure is said once on standard error, and nothing else changes.
      EXPECT_EQ(log.diagnostics.size(), fail ? 1u : 0u) << call;
      if (fail && !log.diagnostics.empty()) {
        EXPECT_THAT(log.diagnostics.front(), ::testing::HasSubstr("at login")) << call;
      }
    }
  }
}

TEST_F(AnAppDelegate, RunsTheUpdateCheckAndQuitFromTheirItems) {
  updater.canCheck = true;
  delegate().applicationDidFinishLaunching();
  const auto menu = trayItem.menu();
  journal.entries.clear();
  choose(menu[5]);
  EXPECT_THAT(journal.entries, ElementsAre("check for updates"));
  // Nothing more is shown on the way out.
  const int publications = trayItem.publications;
  choose(menu[6]);
  EXPECT_THAT(journal.entries, ElementsAre("check for updates", "terminate"));
  EXPECT_EQ(trayItem.publications, publications);
}

}  // namespace
}  // namespace tarnwick
