// SPDX-License-Identifier: GPL-3.0-or-later

// Which applications run, as the real systemd user manager on a private session bus shows them:
// the units systemd-run starts in it under the names GNOME and KDE give their applications' units.

#include "platform/applications/application_watch.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tests/support/session_bus_test.hpp"
#include "platform/tests/support/user_manager.hpp"

namespace tarnwick {
namespace {

using testing::UserManager;
using Running = ApplicationsRunning::Running;

const std::map<std::string, std::string, std::less<>> kNames = {
    {"org.gnome.Evince.desktop", "Document Viewer"},
    {"gnome-system-monitor.desktop", "System Monitor"},
    {"org.kde.konsole.desktop", "Konsole"},
};

class AnApplicationWatch : public testing::OnPrivateSessionBus {
 protected:
  void SetUp() override {
    if (auto reason = UserManager::unavailableReason()) GTEST_SKIP() << *reason;
    OnPrivateSessionBus::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    watch_.emplace(
        bus_.get(),
        [this](std::string_view id) -> std::optional<std::string> {
          if (auto name = names_.find(id); name != names_.end()) return name->second;
          return std::nullopt;
        },
        [this](std::string_view words) { said_.emplace_back(words); });
  }
  void TearDown() override {
    watch_.reset();
    OnPrivateSessionBus::TearDown();
    manager_.reset();
  }

  void follow(std::vector<std::string> ids) {
    watch_->follow(std::move(ids), [this] { seen_.push_back(watch_->running()); });
  }
  bool runs(const std::vector<Running>& expected) {
    return runUntil([&] { return watch_->running() == expected; });
  }
  // Whether the watch said `expected` at some change.
  bool saw(const std::vector<Running>& expected) {
    for (const auto& running : seen_) {
      if (running == expected) return true;
    }
    return false;
  }

  std::map<std::string, std::string, std::less<>> names_ = kNames;
  std::optional<UserManager> manager_;
  std::optional<ApplicationWatch> watch_;
  std::vector<std::vector<Running>> seen_;
  std::vector<std::string> said_;
};

const Running kEvince{"org.gnome.Evince.desktop", "Document Viewer"};
const Running kMonitor{"gnome-system-monitor.desktop", "System Monitor"};
const Running kKonsole{"org.kde.konsole.desktop", "Konsole"};

TEST_F(AnApplicationWatch, SeesAnApplicationsScopeComeAndGo) {
  manager_.emplace(*buses_);
  follow({"org.gnome.Evince.desktop", "gnome-system-monitor.desktop"});
  EXPECT_TRUE(watch_->running().empty());
  // Another application first, and units that are no application's: once the followed one is
  // seen, they were seen before it, and did not count.
  auto other = manager_->runScope("app-gnome-org.gnome.Calculator-4711.scope");
  auto plain = manager_->runScope("session-helper-1.scope");
  auto evince = manager_->runScope("app-gnome-org.gnome.Evince-4712.scope");
  EXPECT_TRUE(runs({kEvince}));
  // A '-' of the id escaped, as systemd escapes it in unit names.
  auto monitor = manager_->runScope(R"(app-gnome-gnome\x2dsystem\x2dmonitor-4713.scope)");
  EXPECT_TRUE(runs({kEvince, kMonitor}));
  evince->closeStdin();
  EXPECT_TRUE(runs({kMonitor}));
  monitor->closeStdin();
  EXPECT_TRUE(runs({}));
  EXPECT_EQ(seen_,
            (std::vector<std::vector<Running>>{{kEvince}, {kEvince, kMonitor}, {kMonitor}, {}}));
  EXPECT_TRUE(said_.empty());
}

TEST_F(AnApplicationWatch, ListsWhatRunsBeforeItFollows) {
  manager_.emplace(*buses_);
  auto evince = manager_->runScope("app-gnome-org.gnome.Evince-51.scope");
  manager_->startService("app-kde-org.kde.konsole@c0ffee.service");
  follow({"org.kde.konsole.desktop", "org.gnome.Evince.desktop"});
  // In the order of the list followed.
  EXPECT_TRUE(runs({kKonsole, kEvince}));
  manager_->stopUnit("app-kde-org.kde.konsole@c0ffee.service");
  EXPECT_TRUE(runs({kEvince}));
  // An empty list follows nothing.
  watch_->follow({}, [] {});
  EXPECT_TRUE(watch_->running().empty());
}

TEST_F(AnApplicationWatch, FollowsTheManagerGoingAndComingBack) {
  // None at first: said once.
  follow({"org.gnome.Evince.desktop"});
  ASSERT_TRUE(runUntil([&] { return !said_.empty(); }));
  EXPECT_EQ(said_.size(), 1U) << said_.front();

  manager_.emplace(*buses_);
  auto evince = manager_->runScope("app-gnome-org.gnome.Evince-7.scope");
  EXPECT_TRUE(runs({kEvince}));
  // Run anew, it leaves the bus a moment and comes back with the same units.
  seen_.clear();
  manager_->reexecute();
  ASSERT_TRUE(runUntil([&] { return saw({}) && watch_->running() == std::vector{kEvince}; }));
  // Gone for good: nothing runs; a new one is followed as the first was.
  evince.reset();
  manager_.reset();
  EXPECT_TRUE(runs({}));
  manager_.emplace(*buses_);
  auto again = manager_->runScope("app-gnome-org.gnome.Evince-8.scope");
  EXPECT_TRUE(runs({kEvince}));
  EXPECT_EQ(said_.size(), 1U);
}

TEST_F(AnApplicationWatch, TakesNothingHostileForAnApplication) {
  // A name for display that is long and full of control characters is cut to a line.
  names_["org.gnome.Evince.desktop"] = "Doc\x1b[31mument\n" + std::string(1000, 'x');
  manager_.emplace(*buses_);
  const std::string longId(300, 'a');
  follow({longId + ".desktop", "org.gnome.Evince.desktop", "not a desktop id"});
  // The longest name the manager takes, and escapes that make no desktop id (a control
  // character, a '/'); then one that does.
  auto longest = manager_->runScope("app-gnome-" + std::string(255 - 10 - 5 - 6, 'a') + "-1.scope");
  auto control = manager_->runScope(R"(app-gnome-org.gnome\x1bEvince-2.scope)");
  auto slash = manager_->runScope(R"(app-gnome-..\x2forg.gnome.Evince-3.scope)");
  auto evince = manager_->runScope("app-gnome-org.gnome.Evince-4.scope");
  ASSERT_TRUE(runUntil([&] { return watch_->running().size() == 1; }));
  const auto running = watch_->running();
  EXPECT_EQ(running[0].desktopId, "org.gnome.Evince.desktop");
  EXPECT_LE(running[0].name.size(), 200U);
  EXPECT_TRUE(running[0].name.starts_with("Doc[31mument x")) << running[0].name;
  for (const char c : running[0].name) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
}

}  // namespace
}  // namespace tarnwick
