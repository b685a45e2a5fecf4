// SPDX-License-Identifier: GPL-3.0-or-later

// The program started in a tray of the test's own on private buses: with the real logind
// (PrivateBuses), or on a session bus alone (PrivateSessionBus), where logind does not answer it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tests/support/files.hpp"
#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/private_session_bus.hpp"
#include "platform/tests/support/subprocess.hpp"
#include "platform/tests/support/tray_host.hpp"

namespace tarnwick::testing {

// `Buses` is PrivateBuses or PrivateSessionBus.
template <class Buses>
class ProgramInATray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = Buses::unavailableReason()) GTEST_SKIP() << *reason;
    buses_.emplace();
    config_ = buses_->directory() + "/config";
    host_.emplace(buses_->sessionBusAddress());
    start();
  }

  // Starts the program (again, once the one before has ended, in a fresh tray), with `extra` in
  // its environment.
  void start(const Subprocess::Env& extra = {}) {
    if (tarnwick_) restartHost();
    Subprocess::Env env{{"XDG_CONFIG_HOME", config_}, {"LANG", "C.UTF-8"}};
    env.insert(env.end(), extra.begin(), extra.end());
    tarnwick_ = std::make_unique<Subprocess>(std::vector<std::string>{TARNWICK_BINARY}, env);
    ASSERT_TRUE(host_->waitForItem()) << tarnwick_->stderrText();
  }

  Buses& buses() { return *buses_; }
  TrayHost& host() { return *host_; }
  Subprocess& tarnwick() { return *tarnwick_; }
  std::string settings() const { return readFile(settingsPath()); }
  std::string settingsPath() const { return config_ + "/tarnwick/tarnwick.conf"; }
  std::string autostart() const { return config_ + "/autostart/tarnwick.desktop"; }

  // A tray that goes away and comes back knows nothing of the item.
  void restartHost(TrayHost::Behaviour behaviour = {}) {
    host_.reset();
    host_.emplace(buses_->sessionBusAddress(), behaviour);
  }

  // Opens the menu as a host does and returns what it would show.
  TrayHost::Node openMenu() {
    host().aboutToShow();
    return host().layout();
  }
  // Opens the menu and, when it does not show `label` yet, follows it as the locks read at the
  // opening come in; what it shows then.
  TrayHost::Node openMenuShowing(const std::string& label) {
    const int layouts = host().signalCount("LayoutUpdated");
    TrayHost::Node menu = openMenu();
    if (findLabel(menu, label) == nullptr && host().waitForSignals("LayoutUpdated", layouts + 1)) {
      menu = host().layout();
    }
    return menu;
  }

  // With the real logind: whether logind's locks are this program's one lock of `what`.
  auto heldByTarnwick(const std::string& what) {
    const auto pid = static_cast<std::uint32_t>(tarnwick().pid());
    return [pid, what](const std::vector<Inhibitor>& list) {
      return list.size() == 1 && list[0].pid == pid && list[0].what == what;
    };
  }

 private:
  std::optional<Buses> buses_;
  std::string config_;
  std::optional<TrayHost> host_;
  std::unique_ptr<Subprocess> tarnwick_;
};

}  // namespace tarnwick::testing
