#include "shell/app_delegate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "engine/tests/fakes.hpp"

namespace tarnwick {
namespace {

using testing::AsciiCollator;
using ::testing::ElementsAre;
using testing::FakeApplications;
using testing::FakeAssertionService;
using testing::FakeLog;
using ::testing::IsEmpty;
using testing::Journal;

class FakeSettings final : public SettingsStore {
 public:
  bool boolForKey(std::string_view key) const override {
    auto it = values.find(std::string(key));
    return it != values.end() && it->second == "true";
  }
  std::optional<std::string> stringForKey(std::string_view key) const override {
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  Status setBool(std::string_view key, bool value) override {
    values[std::string(key)] = value ? "true" : "false";
    return Ok{};
  }
  Status setString(std::string_view key, std::string_view value) override {
    values[std::string(key)] = value;
    return Ok{};
  }
  std::map<std::string, std::string> values;
};

class JournalTable final : public AssertionTable {
 public:
  explicit JournalTable(Journal& journal) : journal_(journal) {}
  Result<AssertionSnapshot> read() override {
    journal_.entries.emplace_back("scan");
    return snapshot;
  }
  AssertionSnapshot snapshot;

 private:
  Journal& journal_;
};

class FakeButton final : public StatusButton {
 public:
  explicit FakeButton(Journal& journal) : journal_(journal) {}
  void setImage(std::string_view symbol, std::string_view description) override {
    journal_.entries.push_back("image " + std::string(symbol) + " " + std::string(description));
  }
  void setAction(std::function<void()> newAction) override {
    journal_.entries.emplace_back("action");
    action = std::move(newAction);
  }
  std::function<void()> action;

 private:
  Journal& journal_;
};

class FakeStatusBar final : public StatusBar {
 public:
  explicit FakeStatusBar(Journal& journal) : journal_(journal), button_(journal) {}
  std::shared_ptr<StatusItem> statusItem() override {
    journal_.entries.emplace_back("status item");
    struct Item final : StatusItem {
      explicit Item(StatusButton* b) : b_(b) {}
      StatusButton* button() override { return b_; }
      StatusButton* b_;
    };
    return std::make_shared<Item>(withButton ? &button_ : nullptr);
  }
  bool withButton = false;
  FakeButton& button() { return button_; }

 private:
  Journal& journal_;
  FakeButton button_;
};

class FakeUpdater final : public Updater {
 public:
  explicit FakeUpdater(Journal& journal) : journal_(journal) {}
  void start() override { journal_.entries.emplace_back("updater start"); }

 private:
  Journal& journal_;
};

class FakeAssertionChanges final : public AssertionChanges {
 public:
  explicit FakeAssertionChanges(Journal& journal) : journal_(journal) {}
  void subscribe(std::function<void()>) override { journal_.entries.emplace_back("subscribe"); }

 private:
  Journal& journal_;
};

class AnAppDelegate : public ::testing::Test {
 protected:
  AppDelegate& delegate() {
    if (!delegate_) delegate_.emplace(platform);
    return *delegate_;
  }

  Journal journal;
  FakeAssertionService assertions{journal};
  JournalTable table{journal};
  FakeApplications applications;
  AsciiCollator collator;
  FakeSettings settings;
  FakeStatusBar statusBar{journal};
  FakeUpdater updater{journal};
  FakeAssertionChanges changes{journal};
  FakeLog log{journal};
  ShellPlatform platform{assertions, table,     applications, collator, 100,
                         settings,   statusBar, updater,      changes,  log};

 private:
  std::optional<AppDelegate> delegate_;
};

TEST_F(AnAppDelegate, ReadsTheSettingsAndDoesNothingElseWhenConstructed) {
  settings.values = {{"enabled", "true"}, {"mode", "Prevent Display Sleep"}};
  const AppDelegate& d = delegate();
  EXPECT_TRUE(d.enabled());
  EXPECT_EQ(d.mode(), SleepPreventionMode::displaySleep);
  EXPECT_EQ(d.appName(), "Tarnwick");
  EXPECT_FALSE(d.powerManager().assertion());
  EXPECT_EQ(d.statusItem(), nullptr);
  EXPECT_THAT(journal.entries, IsEmpty());
  EXPECT_EQ(settings.values.size(), 2U);
}

TEST_F(AnAppDelegate, TakesIdleSleepForAnyModeButTheDisplayOne) {
  const std::vector<std::optional<std::string>> stored = {
      std::nullopt,     "", "Prevent Idle Sleep", "prevent display sleep", "Prevent Display Sleep ",
      "garbage\x01\xff"};
  for (const auto& text : stored) {
    FakeSettings s;
    if (text) s.values["mode"] = *text;
    ShellPlatform p = platform;
    ShellPlatform withSettings{
        p.assertions, p.assertionTable, p.applications,     p.collator, p.ownPid, s,
        p.statusBar,  p.updater,        p.assertionChanges, p.log};
    AppDelegate d(withSettings);
    EXPECT_EQ(d.mode(), SleepPreventionMode::idleSleep) << text.value_or("(absent)");
    EXPECT_FALSE(d.enabled());
    // Nothing is written back.
    EXPECT_EQ(s.values.size(), text ? 1U : 0U);
  }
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
  EXPECT_TRUE(settings.values.empty());
}

TEST_F(AnAppDelegate, WiresTheButtonAndDrawsTheGlyphFromTheScan) {
  statusBar.withButton = true;
  table.snapshot = {{500, std::vector<AssertionDictionary>{AssertionDictionary{
                              {"AssertType", std::string("PreventUserIdleSystemSleep")}}}}};
  delegate().applicationDidFinishLaunching();
  EXPECT_THAT(journal.entries, ElementsAre("status item", "action", "scan", "image pills Tarnwick",
                                           "updater start", "subscribe"));

  // A click toggles prevention on, stores it, takes the lock and redraws.
  journal.entries.clear();
  statusBar.button().action();
  EXPECT_TRUE(delegate().enabled());
  EXPECT_EQ(settings.values["enabled"], "true");
  EXPECT_THAT(journal.entries,
              ElementsAre("stdout Setting sleep to Prevent Idle Sleep",
                          "create NoIdleSleepAssertion 255 Tarnwick: Prevent Idle Sleep", "scan",
                          "image pills.fill Tarnwick"));
}

TEST(StatusSymbolName, FollowsPreventionAndOtherBlockers) {
  EXPECT_EQ(AppDelegate::statusSymbolName(false, false), "pill");
  EXPECT_EQ(AppDelegate::statusSymbolName(false, true), "pills");
  EXPECT_EQ(AppDelegate::statusSymbolName(true, false), "pill.fill");
  EXPECT_EQ(AppDelegate::statusSymbolName(true, true), "pills.fill");
}

}  // namespace
}  // namespace tarnwick
