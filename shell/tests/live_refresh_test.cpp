// Live refresh: changes of the assertion table reach the glyph and the open menu, once per burst,
// half a second after its first change.

#include "shell/tests/delegate_fixture.hpp"
#include "shell/tests/post_box.hpp"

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

  // Changes of the assertion table, each handled on notifyQueue as it comes.
  void notify(int count) {
    for (int i = 0; i < count; ++i) {
      changes.change();
      notifyQueue.advance();
    }
  }
};

TEST_F(ALiveRefresh, MakesOneRefreshOfABurstHalfASecondAfterItsFirstChange) {
  EXPECT_THAT(queueLabels, ElementsAre("assertion-notify"));
  notify(1);
  notifyQueue.advance(300ms);
  notify(20);
  notifyQueue.advance(199ms);
  EXPECT_THAT(journal.entries, IsEmpty());
  notifyQueue.advance(1ms);
  EXPECT_THAT(journal.entries, ElementsAre("post"));
  EXPECT_EQ(notifyQueue.pending(), 0U);

  blocker(500, "PreventUserIdleDisplaySleep", "Player");
  mainLoop.runPosted();
  // No menu is open: the glyph alone, from one scan.
  EXPECT_THAT(journal.entries, ElementsAre("post", "scan", "image pills Tarnwick"));
}

TEST_F(ALiveRefresh, RefreshesAgainForAChangeAfterTheFlagWasCleared) {
  notify(1);
  notifyQueue.advance(500ms);
  // Handled before the main loop has run the first refresh: it is not covered by it.
  notify(1);
  mainLoop.runPosted();
  notifyQueue.advance(499ms);
  EXPECT_THAT(journal.entries, ElementsAre("post", "scan", "image pill Tarnwick"));
  notifyQueue.advance(1ms);
  mainLoop.runPosted();
  EXPECT_THAT(journal.entries, ElementsAre("post", "scan", "image pill Tarnwick", "post", "scan",
                                           "image pill Tarnwick"));
}

TEST_F(ALiveRefresh, DoesNothingOnceTheDelegateIsGone) {
  // At each step of the way: the notification, the delay and the main loop's turn.
  notify(1);
  notifyQueue.advance(500ms);
  notify(1);
  destroyDelegate();
  mainLoop.runPosted();
  notifyQueue.advance(500ms);
  changes.change();
  notifyQueue.advance(500ms);
  EXPECT_THAT(journal.entries, ElementsAre("post"));
  EXPECT_EQ(notifyQueue.pending(), 0U);
  EXPECT_EQ(mainLoop.pending(), 0U);
}

TEST_F(ALiveRefresh, ReplacesTheBlockerSectionOfAnOpenMenuInPlace) {
  const auto menu = openMenu();
  const std::vector<std::shared_ptr<MenuItem>> before = menu->items();
  int announced = 0;
  menu->itemsChanged = [&] { ++announced; };

  blocker(500, "PreventUserIdleDisplaySleep", "Player");
  blocker(600, "PreventUserIdleSystemSleep", "Backup");
  notify(1);
  notifyQueue.advance(500ms);
  mainLoop.runPosted();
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
  notifyQueue.advance(500ms);
  mainLoop.runPosted();
  EXPECT_TRUE(std::equal(before.begin(), before.end(), menu->items().begin(), menu->items().end()));
}

TEST_F(ALiveRefresh, LeavesTheRestOfTheMenuAsItWasBuilt) {
  blocker(600, "PreventUserIdleSystemSleep", "Backup");
  const auto menu = openMenu();
  // Prevention is turned on while the menu shows: the new header says so; the toggle's check
  // mark and the update item stay as they were built.
  delegate().toggleEnabled();
  updater.canCheck = true;
  notify(1);
  notifyQueue.advance(500ms);
  mainLoop.runPosted();
  EXPECT_THAT(describe(*menu),
              ElementsAre("Prevent Sleep", "--- @1", "# Also Preventing System Sleep @1",
                          "Backup (off) @1", "---", "Start at Login", "Mode >", "---",
                          "Check for Updates\u2026 (off)", "Quit Tarnwick ^q"));
}

TEST_F(ALiveRefresh, LeavesAMenuThatClosedBeforeTheMainLoopTurnedAlone) {
  const auto menu = openMenu();
  const auto before = describe(*menu);
  blocker(500, "PreventUserIdleDisplaySleep", "Player");
  notify(1);
  notifyQueue.advance(500ms);
  delegate().menuDidClose(menu);
  mainLoop.runPosted();
  EXPECT_EQ(describe(*menu), before);
  EXPECT_THAT(journal.entries, ElementsAre("post", "scan", "image pills Tarnwick"));
}

// The same path on the real queue and its thread, for the thread sanitizer: a storm of changes
// from the main thread, one refresh handed back.
TEST_F(AnAppDelegate, HandsOneRefreshOfAStormBackToTheMainThread) {
  testing::PostBox loop;
  ShellPlatform threaded = platformWith(settings, loop);
  threaded.makeQueue = &SerialQueue::create;
  statusBar.withButton = true;
  auto owned = std::make_shared<AppDelegate>(threaded);
  owned->applicationDidFinishLaunching();
  const auto menu = owned->buildStatusMenu();
  owned->menuWillOpen(menu);
  blocker(500, "PreventUserIdleDisplaySleep", "Player");

  for (int i = 0; i < 5000; ++i) changes.change();
  auto posted = loop.takePosted();
  ASSERT_EQ(posted.size(), 1U);
  posted.front()();
  EXPECT_EQ(menu->item(3).title, "Player");
  EXPECT_EQ(journal.entries.back(), "scan");
}

}  // namespace
}  // namespace tarnwick
