// SPDX-License-Identifier: GPL-3.0-or-later

// Whether the session has a tray, as the program follows it: the watcher's name on a private
// session bus, and what the watcher says of its hosts. The tray and the watch are served by one
// loop, as two programs would be.

#include "platform/tray/tray_watch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/tests/support/session_bus_test.hpp"
#include "platform/tests/support/tray_host.hpp"

namespace tarnwick {
namespace {

using testing::TrayHost;

class ATrayWatch : public testing::OnPrivateSessionBus {
 protected:
  void SetUp() override {
    OnPrivateSessionBus::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    watch_.emplace(bus_.get());
    watch_->subscribe([this] { seen_.push_back(watch_->trayShown()); });
  }
  void TearDown() override {
    tray_.reset();
    watch_.reset();
    OnPrivateSessionBus::TearDown();
  }

  void startTray(TrayHost::Behaviour behaviour = {}) {
    tray_.emplace(buses_->sessionBusAddress(), behaviour);
    tray_->attach(loop_.get());
  }
  bool says(bool shown) {
    return runUntil([&] { return watch_->trayShown() == shown; });
  }

  std::optional<TrayWatch> watch_;
  std::optional<TrayHost> tray_;
  std::vector<bool> seen_;  // what the watch said at each change
};

TEST_F(ATrayWatch, SeesATrayComeAndGo) {
  EXPECT_TRUE(watch_->started()) << watch_->started().error().describe();
  EXPECT_FALSE(watch_->trayShown());
  startTray();
  EXPECT_TRUE(says(true));
  tray_.reset();
  EXPECT_TRUE(says(false));
  EXPECT_EQ(seen_, (std::vector<bool>{true, false}));
}

TEST_F(ATrayWatch, TakesAWatcherWithoutAHostForNoTrayUntilAHostComes) {
  startTray({.hostRegistered = false});
  ASSERT_TRUE(runUntil([&] { return tray_->hostReads() == 1; }));
  // Told that a host went, the watch asks again; the watcher's first answer came before that
  // announcement, so by the second question the watch has heard it.
  tray_->setHostRegistered(false);
  ASSERT_TRUE(runUntil([&] { return tray_->hostReads() == 2; }));
  EXPECT_FALSE(watch_->trayShown());
  EXPECT_TRUE(seen_.empty());

  tray_->setHostRegistered(true);
  EXPECT_TRUE(says(true));
  tray_->setHostRegistered(false);
  EXPECT_TRUE(says(false));
  EXPECT_EQ(seen_, (std::vector<bool>{true, false}));
}

TEST_F(ATrayWatch, SeesATrayThatIsThereFromTheStart) {
  startTray();
  TrayWatch later(bus_.get());
  EXPECT_TRUE(runUntil([&] { return later.trayShown(); }));
}

}  // namespace
}  // namespace tarnwick
