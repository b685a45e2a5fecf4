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
    statusBar.withButton = true;
    delegate().applicationDidFinishLaunching();
    journal.entries.clear();
  }

  // The status menu as the host opens it.
  std::shared_ptr<Menu> openMenu() {
    auto menu = delegate().buildStatusMenu();
    delegate().menuWillOpen(menu);
    journal.entries.clear();
    return menu;
  }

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
  EXPECT_THAT(journal.entries,
              ElementsAre("scan", "image pill Tarnwick", "scan", "image pill Tarnwick"));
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
  const auto menu = openMenu();
  const std::vector<std::shared_ptr<MenuItem>> before = menu->items();
  int announced = 0;
  menu->itemsChanged = [&] { ++announced; };

  blocker(500, kDisplay, "Player");
  blocker(600, kSystem, "Backup");
  notify(1);
  refreshTimer.advance(500ms);
  EXPECT_THAT(describe(*menu),
              ElementsAre("Prevent Sleep", "--- @1", "# Other Apps Preventing Display Sleep @1",
                          "Player (off) @1", "--- @1", "# Other Apps Preventing System Sleep @1",
                          "Backup (off) @1", "---", "Start at Login", "Mode >", "---",
                          "Check for Updates\u2026 (off)", "Quit Tarnwick ^q"));
  EXPECT_GT(announced, 0);
  // The items around the section are the ones the menu was built with.
  EXPECT_EQ(menu->items().front(), before.front());
  EXPECT_TRUE(std::equal(before.begin() + 1, before.end(), menu->items().end() - 6));

  table.snapshot.clear();
  notify(1);
  refreshTimer.advance(500ms);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), menu->items().begin(), menu->items().end()));
}

TEST_F(ALiveRefresh, LeavesTheRestOfTheMenuAsItWasBuilt) {
  blocker(600, kSystem, "Backup");
  const auto menu = openMenu();
  // Prevention is turned on while the menu shows: the new header says so; the toggle's check
  // mark and the update item stay as they were built.
  delegate().toggleEnabled();
  updater.canCheck = true;
  notify(1);
  refreshTimer.advance(500ms);
  EXPECT_THAT(describe(*menu),
              ElementsAre("Prevent Sleep", "--- @1", "# Also Preventing System Sleep @1",
                          "Backup (off) @1", "---", "Start at Login", "Mode >", "---",
                          "Check for Updates\u2026 (off)", "Quit Tarnwick ^q"));
}

TEST_F(ALiveRefresh, LeavesAMenuThatClosedBeforeTheRefreshAlone) {
  const auto menu = openMenu();
  const auto before = describe(*menu);
  blocker(500, kDisplay, "Player");
  notify(1);
  delegate().menuDidClose(menu);
  refreshTimer.advance(500ms);
  EXPECT_EQ(describe(*menu), before);
  EXPECT_THAT(journal.entries, ElementsAre("scan", "image pills Tarnwick"));
}

// An opening shows the last scan at once and reads afresh; the menu changes only when the fresh
// reading shows something else.
TEST_F(ALiveRefresh, ReadsAgainAtEachOpeningAndChangesTheMenuOnlyForNews) {
  blocker(500, kDisplay, "Player");  // not announced
  table.holdAnswers = true;
  const auto menu = delegate().buildStatusMenu();
  int announced = 0;
  menu->itemsChanged = [&] { ++announced; };
  delegate().menuWillOpen(menu);
  EXPECT_EQ(menu->numberOfItems(), 7U);
  ASSERT_TRUE(table.answer());
  EXPECT_EQ(menu->item(3).title, "Player");
  EXPECT_GT(announced, 0);

  announced = 0;
  delegate().menuWillOpen(menu);
  ASSERT_TRUE(table.answer());
  EXPECT_EQ(announced, 0);
}

}  // namespace
}  // namespace tarnwick
