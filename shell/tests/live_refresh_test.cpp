// SPDX-License-Identifier: GPL-3.0-or-later

// Live refresh: changes of the assertion table reach the glyph and the open menu, once per burst,
// half a second after its first change, on the main loop's timer.

#include "shell/tests/delegate_fixture.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::AnAppDelegate;
using testing::describe;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ALiveRefresh : public AnAppDelegate {
 protected:
  void SetUp() override {
    delegate().applicationDidFinishLaunching();
    journal.entries.clear();
  }

  // The status menu as the host opens it.
  const std::vector<MenuEntry>& openMenu() {
    delegate().menuOpening();
    journal.entries.clear();
    return trayItem.menu();
  }
  [[nodiscard]] std::vector<std::string> shownMenu() const { return describe(trayItem.menu()); }

  // Changes of the assertion table, as the platform reports them.
  void notify(int count) {
    for (int i = 0; i < count; ++i) changes.change();
  }
};

TEST_F(ALiveRefresh, MakesOneRefreshOfABurstHalfASecondAfterItsFirstChange) {
  notify(1);
  refreshTimer.advance(300ms);
  notify(5000);
  refreshTimer.advance(199ms);
  EXPECT_THAT(journal.entries, IsEmpty());
  blocker(500, kDisplay, "Player");
  refreshTimer.advance(1ms);
  // No menu is open: the glyph alone, from one scan.
  EXPECT_THAT(journal.entries, ElementsAre("scan", "image pills Tarnwick"));
  EXPECT_THAT(refreshTimer.delays, ElementsAre(500ms));
  EXPECT_FALSE(refreshTimer.running());
}

TEST_F(ALiveRefresh, RefreshesAgainForAChangeWhileItsReadingIsOut) {
  table.holdAnswers = true;
  notify(1);
  refreshTimer.advance(500ms);
  // Changes after the refresh began are not covered by it: another follows, half a second on.
  notify(2);
  refreshTimer.advance(499ms);
  EXPECT_THAT(journal.entries, ElementsAre("scan"));
  refreshTimer.advance(1ms);
  ASSERT_TRUE(table.answer());
  ASSERT_TRUE(table.answer());
  EXPECT_FALSE(table.answer());
  EXPECT_THAT(journal.entries, ElementsAre("scan", "scan"));
}

TEST_F(ALiveRefresh, DoesNothingOnceTheDelegateIsGone) {
  notify(1);
  destroyDelegate();
  EXPECT_FALSE(refreshTimer.running());
  notify(1);
  refreshTimer.advance(500ms);
  EXPECT_THAT(journal.entries, IsEmpty());
}

TEST_F(ALiveRefresh, ReplacesTheBlockerSectionOfAnOpenMenuInPlace) {
  const std::vector<MenuEntry> before = openMenu();
  const int menuChanges = trayItem.menuChanges;

  blocker(500, kDisplay, "Player");
  blocker(600, kSystem, "Backup");
  notify(1);
  refreshTimer.advance(500ms);
  EXPECT_THAT(shownMenu(),
              ElementsAre("Prevent Sleep", "---", "# Other Apps Preventing Display Sleep",
                          "Player (off)", "---", "# Other Apps Preventing System Sleep",
                          "Backup (off)", "---", "Start at Login", "Mode >", "---",
                          "Check for Updates\u2026 (off)", "Quit Tarnwick ^q"));
  EXPECT_EQ(trayItem.menuChanges, menuChanges + 1);
  // The entries around the section are the ones the menu was built with.
  const auto& after = trayItem.menu();
  EXPECT_EQ(after.front(), before.front());
  EXPECT_TRUE(std::equal(before.begin() + 1, before.end(), after.end() - 6));

  table.snapshot.clear();
  notify(1);
  refreshTimer.advance(500ms);
  EXPECT_EQ(trayItem.menu(), before);
}

TEST_F(ALiveRefresh, LeavesTheRestOfTheMenuAsItWasBuilt) {
  blocker(600, kSystem, "Backup");
  openMenu();
  // Prevention is turned on from the command line while the menu shows: the new header says
  // so; the toggle's check mark and the update item stay as they were built.
  delegate().toggleEnabled();
  updater.canCheck = true;
  notify(1);
  refreshTimer.advance(500ms);
  EXPECT_THAT(shownMenu(), ElementsAre("Prevent Sleep", "---", "# Also Preventing System Sleep",
                                       "Backup (off)", "---", "Start at Login", "Mode >", "---",
                                       "Check for Updates\u2026 (off)", "Quit Tarnwick ^q"));
}

TEST_F(ALiveRefresh, LeavesAMenuThatClosedBeforeTheRefreshAlone) {
  openMenu();
  const auto before = shownMenu();
  blocker(500, kDisplay, "Player");
  notify(1);
  delegate().menuClosed();
  refreshTimer.advance(500ms);
  EXPECT_EQ(shownMenu(), before);
  EXPECT_THAT(journal.entries, ElementsAre("scan", "image pills Tarnwick"));
}

// An opening shows the last scan at once and reads afresh; the menu changes only when the fresh
// reading shows something else.
TEST_F(ALiveRefresh, ReadsAgainAtEachOpeningAndChangesTheMenuOnlyForNews) {
  blocker(500, kDisplay, "Player");  // not announced
  table.holdAnswers = true;
  EXPECT_EQ(openMenu().size(), 7U);
  ASSERT_TRUE(table.answer());
  EXPECT_EQ(trayItem.menu()[3].label, "Player");

  openMenu();
  const int menuChanges = trayItem.menuChanges;
  ASSERT_TRUE(table.answer());
  EXPECT_EQ(trayItem.menuChanges, menuChanges);
}

// A burst of changes while a large menu is open costs one refresh, whose section replaces the old
// one whole.
TEST_F(ALiveRefresh, ReplacesALongSectionWhole) {
  for (int i = 0; i < 1000; ++i) blocker(1000 + i, kSystem, "backup " + std::to_string(1000 + i));
  delegate().scan();
  openMenu();
  ASSERT_EQ(trayItem.menu().size(), 7U + 2 + 1000);
  table.snapshot.resize(10);
  notify(3);
  refreshTimer.advance(500ms);
  ASSERT_EQ(trayItem.menu().size(), 7U + 2 + 10);
  EXPECT_EQ(trayItem.menu()[3].label, "backup 1000");
  EXPECT_EQ(trayItem.menu()[14].label, "Start at Login");
}

}  // namespace
}  // namespace tarnwick
