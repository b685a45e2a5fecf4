// The program started in a tray of the test's own on the private buses, with the real logind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/subprocess.hpp"
#include "platform/tests/support/tray_host.hpp"

namespace tarnwick::testing {

class TheProgramInATray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = PrivateBuses::unavailableReason()) GTEST_SKIP() << *reason;
    buses_.emplace();
    config_ = buses_->directory() + "/config";
    host_.emplace(buses_->sessionBusAddress());
    start();
  }

  // Starts the program (again, once the one before has ended, in a fresh tray).
  void start() {
    if (tarnwick_) restartHost();
    tarnwick_ = std::make_unique<Subprocess>(
        std::vector<std::string>{TARNWICK_BINARY},
        Subprocess::Env{{"XDG_CONFIG_HOME", config_}, {"LANG", "C.UTF-8"}});
    ASSERT_TRUE(host_->waitForItem()) << tarnwick_->stderrText();
  }

  PrivateBuses& buses() { return *buses_; }
  TrayHost& host() { return *host_; }
  Subprocess& tarnwick() { return *tarnwick_; }
  std::string settings() const { return read(settingsPath()); }
  std::string settingsPath() const { return config_ + "/tarnwick/tarnwick.conf"; }
  std::string autostart() const { return config_ + "/autostart/tarnwick.desktop"; }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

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

  auto heldByTarnwick(const std::string& what) {
    const auto pid = static_cast<std::uint32_t>(tarnwick().pid());
    return [pid, what](const std::vector<Inhibitor>& list) {
      return list.size() == 1 && list[0].pid == pid && list[0].what == what;
    };
  }

 private:
  std::optional<PrivateBuses> buses_;
  std::string config_;
  std::optional<TrayHost> host_;
  std::unique_ptr<Subprocess> tarnwick_;
};

}  // namespace tarnwick::testing
