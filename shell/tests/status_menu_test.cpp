// The status menu, the clicks on the status item and the commands of the menu.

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
  auto menu = delegate().buildStatusMenu();
  EXPECT_THAT(describe(*menu),
              ElementsAre("Prevent Sleep", "---", "Start at Login", "Mode >", "---",
                          "Check for Updates\u2026 (off)", "Quit Tarnwick ^q"));
  EXPECT_EQ(menu->delegate, &delegate());
  EXPECT_FALSE(menu->autoenablesItems);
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

  auto menu = delegate().buildStatusMenu();
  EXPECT_THAT(
      describe(*menu),
      ElementsAre("Prevent Sleep [x]", "--- @1", "# Also Preventing Display Sleep @1",
                  "Locked (off) @1", "Videos <totem> 'Bring Videos to the front' @1", "--- @1",
                  "# Also Preventing System Sleep @1", "agent </icons/agent.png> @1",
                  "backup (off) @1", "---", "Start at Login [x]", "Mode >", "---",
                  "Check for Updates\u2026", "Quit Tarnwick ^q"));
  // An application's icon is shown at 16 by 16.
  for (const int at : {4, 7}) {
    ASSERT_TRUE(menu->item(at).image) << at;
    EXPECT_EQ(menu->item(at).image->width, 16) << at;
    EXPECT_EQ(menu->item(at).image->height, 16) << at;
  }
  // A disabled blocker carries nothing; an enabled one carries its application.
  EXPECT_FALSE(menu->item(3).representedObject.has_value());
  EXPECT_FALSE(menu->item(3).action);
  EXPECT_EQ(std::any_cast<std::shared_ptr<RunningApplication>>(menu->item(4).representedObject),
            applications.apps[601]);
}

TEST_F(AnAppDelegate, NamesTheGroupsForOtherAppsWhilePreventionIsOff) {
  blocker(601, kSystem, "backup");
  delegate().scan();
  EXPECT_THAT(describe(*delegate().buildStatusMenu()),
              ElementsAre("Prevent Sleep", "--- @1", "# Other Apps Preventing System Sleep @1",
                          "backup (off) @1", "---", "Start at Login", "Mode >", "---",
                          "Check for Updates\u2026 (off)", "Quit Tarnwick ^q"));
}

TEST_F(AnAppDelegate, ChecksExactlyTheCurrentModeInTheSubmenu) {
  for (auto [stored, expected] : {std::pair{"Prevent Display Sleep", 0}, {"", 1}}) {
    settings.values["mode"] = stored;
    AppDelegate d(platform);
    const auto menu = d.buildStatusMenu();
    const auto& modes = *menu->item(3).submenu;
    ASSERT_EQ(modes.numberOfItems(), 2U);
    EXPECT_EQ(modes.delegate, nullptr);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(modes.item(i).title, SleepPreventionMode::allCases[i].rawValue());
      EXPECT_EQ(modes.item(i).on, static_cast<int>(i) == expected);
      EXPECT_EQ(std::any_cast<SleepPreventionMode>(modes.item(i).representedObject),
                SleepPreventionMode::allCases[i]);
    }
  }
}

TEST_F(AnAppDelegate, ShowsOnlyARegisteredLoginItemAsChecked) {
  for (auto status : {LoginItemStatus::notRegistered, LoginItemStatus::requiresApproval,
                      LoginItemStatus::notFound}) {
    loginItem.state = status;
    EXPECT_FALSE(delegate().buildStatusMenu()->item(2).on);
  }
}

// What a click on the status item does, by the event and the control key.
struct Click {
  std::optional<InputEvents::Type> type;
  bool control;
  bool opensMenu;
};

TEST_F(AnAppDelegate, OpensTheMenuOnARightOrControlClickAndTogglesOtherwise) {
  using Type = InputEvents::Type;
  statusBar.withButton = true;
  delegate().applicationDidFinishLaunching();
  for (const Click& click :
       {Click{Type::rightMouseUp, false, true}, Click{Type::rightMouseUp, true, true},
        Click{Type::leftMouseUp, true, true}, Click{std::nullopt, true, true},
        Click{Type::leftMouseUp, false, false}, Click{Type::other, false, false},
        Click{std::nullopt, false, false}}) {
    events.type = click.type;
    events.control = click.control;
    const bool wasEnabled = delegate().enabled();
    journal.entries.clear();
    statusBar.button().action();
    if (click.opensMenu) {
      EXPECT_THAT(journal.entries, ElementsAre("attach menu", "perform click", "detach menu"));
      EXPECT_EQ(delegate().enabled(), wasEnabled);
    } else {
      EXPECT_EQ(delegate().enabled(), !wasEnabled);
      EXPECT_EQ(journal.entries.front(),
                std::string("store enabled=") + (wasEnabled ? "false" : "true"));
    }
  }
  // Every opening builds a menu of its own.
  ASSERT_EQ(statusBar.item->menus.size(), 4U);
  EXPECT_NE(statusBar.item->menus[0], statusBar.item->menus[1]);
}

TEST_F(AnAppDelegate, BuildsButDoesNotShowAMenuWithoutAButton) {
  delegate().applicationDidFinishLaunching();
  events.type = InputEvents::Type::rightMouseUp;
  journal.entries.clear();
  delegate().statusItemClicked();
  EXPECT_THAT(journal.entries, ElementsAre("attach menu", "detach menu"));
}

TEST_F(AnAppDelegate, OpensNoMenuBeforeItHasAStatusItem) {
  events.type = InputEvents::Type::rightMouseUp;
  delegate().statusItemClicked();
  EXPECT_THAT(journal.entries, IsEmpty());
}

TEST_F(AnAppDelegate, RemembersTheOpenMenuUntilItCloses) {
  auto menu = delegate().buildStatusMenu();
  delegate().menuWillOpen(menu);
  EXPECT_EQ(delegate().openMenu(), menu);
  delegate().menuDidClose(nullptr);
  EXPECT_EQ(delegate().openMenu(), nullptr);
}

TEST_F(AnAppDelegate, TogglesStoringFirstThenTakingTheLockThenRedrawing) {
  statusBar.withButton = true;
  settings.values["mode"] = "Prevent Display Sleep";
  delegate().applicationDidFinishLaunching();
  auto menu = delegate().buildStatusMenu();
  journal.entries.clear();

  menu->item(0).action(menu->item(0));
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
  const auto menu = delegate().buildStatusMenu();
  auto& modes = *menu->item(3).submenu;

  journal.entries.clear();
  modes.item(1).action(modes.item(1));  // the current mode again
  EXPECT_THAT(journal.entries,
              ElementsAre("store mode=Prevent Idle Sleep", "stdout disabling sleep mode",
                          "release 7", "stdout Setting sleep to Prevent Idle Sleep",
                          "create system Tarnwick: Prevent Idle Sleep"));

  journal.entries.clear();
  modes.item(0).action(modes.item(0));
  EXPECT_EQ(delegate().mode(), SleepPreventionMode::displaySleep);
  EXPECT_EQ(journal.entries.front(), "store mode=Prevent Display Sleep");
  EXPECT_EQ(journal.entries.back(), "create display Tarnwick: Prevent Display Sleep");
}

// A setting that cannot be saved is said, and the command is carried out all the same.
TEST_F(AnAppDelegate, GoesOnWithACommandWhoseSettingCannotBeSaved) {
  statusBar.withButton = true;
  delegate().applicationDidFinishLaunching();
  settings.failWrites = true;
  const auto menu = delegate().buildStatusMenu();
  auto& modes = *menu->item(3).submenu;
  const struct {
    const char* name;
    std::function<void()> command;
    std::vector<std::string> journal;
  } cases[] = {
      {"toggle on",
       [&] { menu->item(0).action(menu->item(0)); },
       {"store enabled=true", "stdout Setting sleep to Prevent Idle Sleep",
        "create system Tarnwick: Prevent Idle Sleep", "image pill.fill Tarnwick"}},
      {"other mode",
       [&] { modes.item(0).action(modes.item(0)); },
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
  auto& modes = *menu->item(3).submenu;
  journal.entries.clear();
  modes.item(0).action(modes.item(0));
  EXPECT_THAT(journal.entries, ElementsAre("store mode=Prevent Display Sleep"));
}

TEST_F(AnAppDelegate, IgnoresCommandsFromItemsThatCarryTheWrongThing) {
  delegate().applicationDidFinishLaunching();
  journal.entries.clear();
  for (const std::any& carried : {std::any(), std::any(std::string("Prevent Display Sleep")),
                                  std::any(std::shared_ptr<RunningApplication>())}) {
    auto item = MenuItem::make("x");
    item->representedObject = carried;
    delegate().selectMode(*item);
    delegate().activateBlocker(*item);
  }
  EXPECT_THAT(journal.entries, IsEmpty());
  EXPECT_EQ(delegate().mode(), SleepPreventionMode::idleSleep);
}

TEST_F(AnAppDelegate, BringsTheChosenApplicationToTheFront) {
  auto app = std::make_shared<NamedApplication>("Videos");
  applications.apps[601] = app;
  blocker(601, kDisplay, "Videos");
  delegate().scan();
  auto menu = delegate().buildStatusMenu();
  journal.entries.clear();
  menu->item(3).action(menu->item(3));
  EXPECT_EQ(app->activations, 1);
  EXPECT_THAT(journal.entries, IsEmpty());
}

// The desktop's side of a tray on Wayland: a token before each click it reports, the opening of
// the menu counting as one, and the choice made in that menu reported without one.
class AnAppDelegateOnWayland : public AnAppDelegate {
 protected:
  void SetUp() override {
    statusBar.withButton = true;
    applications.apps[601] = app;
    blocker(601, kDisplay, "Videos");
    delegate().applicationDidFinishLaunching();
    delegate().scan();
  }
  void giveToken(const std::string& token) { statusBar.button().giveToken(token); }
  // The tray opens the menu; the item chosen in it is the blocker's.
  std::shared_ptr<Menu> openMenu() {
    auto menu = delegate().buildStatusMenu();
    delegate().menuWillOpen(menu);
    delegate().menuWillOpen(menu);  // trays say it more than once
    return menu;
  }
  void chooseBlocker(const std::shared_ptr<Menu>& menu) {
    delegate().menuDidClose(menu);  // Qt's menus close before they report the choice
    menu->item(3).action(menu->item(3));
  }
  void leftClick() {
    events.type = InputEvents::Type::leftMouseUp;
    statusBar.button().action();
  }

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
  auto menu = openMenu();
  chooseBlocker(menu);
  menu->item(3).action(menu->item(3));
  // The token of a menu closed without a choice stays behind when it opens again without one.
  giveToken("kwin-2");
  delegate().menuDidClose(openMenu());
  chooseBlocker(openMenu());
  // A left click uses up the token it came with: it brings nothing to the front.
  giveToken("kwin-3");
  leftClick();
  chooseBlocker(openMenu());
  EXPECT_THAT(app->tokens, ElementsAre("kwin-1", "", "", ""));
}

TEST_F(AnAppDelegateOnWayland, PassesOnATokenGivenWithTheChoiceItself) {
  auto menu = openMenu();
  giveToken("kwin-1");
  chooseBlocker(menu);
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
  EXPECT_THAT(describe(*menu),
              ::testing::IsSupersetOf(
                  {"backup (off) 'Tarnwick cannot bring backup to the front in this session' @1",
                   "Videos (off) <totem> 'Tarnwick cannot bring Videos to the front in this "
                   "session' @1"}));
  // Nothing to choose: a click on it does nothing.
  EXPECT_FALSE(menu->item(3).action);
  EXPECT_FALSE(menu->item(4).action);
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
      auto menu = delegate().buildStatusMenu();
      menu->item(2).action(menu->item(2));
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
  auto menu = delegate().buildStatusMenu();
  journal.entries.clear();
  menu->item(5).action(menu->item(5));
  menu->item(6).action(menu->item(6));
  EXPECT_THAT(journal.entries, ElementsAre("check for updates", "terminate"));
}

}  // namespace
}  // namespace tarnwick
