// The program in Xfce as a user meets it: xfce4-panel's Status Tray and xfce4-power-manager
// under one Xvfb, on the private session bus, with the real systemd-logind. Clicks go to the
// screen; what the power manager says of its inhibitions is read from it.
//
// The panel starts once for all the tests here (platform/tests/support/desktop_suite.hpp). The
// power manager starts afresh for each turn on and off, which keeps its aborts under Xvfb
// (platform/tests/support/xfce_power_manager.hpp) from the next step.

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "platform/bus/sd_bus.hpp"
#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/command_line.hpp"
#include "platform/tests/support/desktop_suite.hpp"
#include "platform/tests/support/menu_labels.hpp"
#include "platform/tests/support/session_probe.hpp"
#include "platform/tests/support/tray_host.hpp"
#include "platform/tests/support/xfce_power_manager.hpp"
#include "platform/tests/support/xfce_tray.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::SessionProbe;
using testing::Subprocess;
using testing::TrayHost;
using testing::XfcePowerManager;
using testing::XfceTray;
using Held = std::pair<bool, std::vector<std::string>>;

// Xfce here: the panel's Status Tray on its screen, and a power manager to start beside it.
struct XfceDesktop : XfceTray {
  static std::optional<std::string> unavailableReason() {
    if (auto reason = XfceTray::unavailableReason()) return reason;
    return XfcePowerManager::unavailableReason();
  }
  using XfceTray::XfceTray;
};

class TheProgramInXfce : public testing::DesktopSuite<XfceDesktop, "Xfce"> {
 protected:
  void startTest() override {
    config_ = buses().directory() + "/config-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    probe_.emplace(buses().sessionBusAddress());
    reader_ = testing::connectBus(buses().sessionBusAddress(), 5s);
  }

  void endTest() override {
    stopTarnwick();
    power_.reset();
  }

  void stopTarnwick() {
    host_.reset();
    if (!tarnwick_) return;
    EXPECT_FALSE(testing::contains(tarnwick_->stderrText(), testing::kNoTraySaid)) << failure();
    tarnwick_->terminate(5s);
    tarnwick_.reset();
    // Its icon leaves the tray before another comes.
    EXPECT_TRUE(desktop().waitFor([] { return desktop().drawnPixels(desktop().itemSlot()) == 0; }));
  }

  // A new power manager, in place of the one before.
  void startPowerManager() {
    power_.reset();
    power_.emplace(buses(), desktop().display());
    ASSERT_TRUE(power_->waitForItsName()) << "xfce4-power-manager did not start";
  }

  // The program, off, in `mode`, until its icon shows in the panel.
  void startTarnwick(const std::string& mode) {
    stopTarnwick();
    std::filesystem::create_directories(config_ + "/tarnwick");
    std::ofstream(config_ + "/tarnwick/tarnwick.conf")
        << "[Tarnwick]\nenabled=false\nmode=" << mode << "\n";
    tarnwick_ = std::make_unique<Subprocess>(
        std::vector<std::string>{testing::program()},
        Subprocess::Env{
            {"DISPLAY", desktop().display()}, {"XDG_CONFIG_HOME", config_}, {"LANG", "C.UTF-8"}});
    ASSERT_TRUE(desktop().waitFor([] { return desktop().itemShown(); })) << failure();
    // The tray that draws it says so, or the program would tell the user there is none.
    EXPECT_TRUE(testing::watcherHasAHost(buses().sessionBusAddress())) << failure();
    host_.emplace(buses().sessionBusAddress(), TrayHost::Behaviour{.watcher = false});
    host_->useItem(trayItemOf(buses(), tarnwick_->pid()));
    menu_ = host_->itemProperty("Menu");
  }

  void clickIcon(XfceTray::Button button = XfceTray::Button::left) {
    const testing::Rect slot = desktop().itemSlot();
    desktop().click(slot.centreX(), slot.centreY(), button);
  }

  std::optional<Held> inhibitions() { return probe_->xfceInhibitions(); }

  // True once the power manager says it holds nothing. A power manager that aborted on the
  // way says nothing either way; that is its fault, not the program's, and is told.
  bool releasedOrAborted() {
    const bool released = probe_->waitFor([&] {
      return inhibitions() == Held{false, {}} || power_->aborted();
    });
    if (released && power_->aborted()) {
      std::cerr << "xfce4-power-manager aborted after the release (its fault under Xvfb)\n";
    }
    return released;
  }

  bool logindHolds(const std::string& what) {
    return testing::logindHolds(buses(), tarnwick_->pid(), what);
  }

  // The labels of the menu's top level, joined by '|'.
  std::string labels() { return testing::menuLabels(reader_.get(), host_->itemService(), menu_); }

  // True once the menu's labels satisfy `pred`: checked now and after each LayoutUpdated.
  bool waitForLabels(const std::function<bool(const std::string&)>& pred) {
    for (;;) {
      const int seen = host_->signalCount("LayoutUpdated");
      if (pred(labels())) return true;
      if (!host_->waitForSignals("LayoutUpdated", seen + 1)) return false;
    }
  }

  std::string config_;
  std::optional<SessionProbe> probe_;
  std::optional<TrayHost> host_;
  std::optional<XfcePowerManager> power_;
  sd::Bus reader_;
  std::string menu_;
};

TEST_F(TheProgramInXfce, KeepsThePowerManagerInhibitedWhileOnInEitherMode) {
  for (const auto& [mode, lock] :
       {std::pair{"Prevent Display Sleep", "idle"}, std::pair{"Prevent Idle Sleep", "sleep"}}) {
    SCOPED_TRACE(mode);
    startPowerManager();
    startTarnwick(mode);
    clickIcon();
    EXPECT_TRUE(probe_->waitFor([&] {
      return inhibitions() == Held{true, {"Tarnwick"}};
    })) << failure();
    EXPECT_TRUE(logindHolds(lock)) << failure();
    clickIcon();
    EXPECT_TRUE(releasedOrAborted()) << failure();
    EXPECT_TRUE(logindHolds("")) << failure();
  }
}

// The command a keyboard shortcut runs, in the session: what the icon's click does.
TEST_F(TheProgramInXfce, ItsCommandLineTogglesItInTheSession) {
  startPowerManager();
  startTarnwick("Prevent Display Sleep");
  ASSERT_EQ(testing::runCommandLine({"--toggle"}).status, 0);
  EXPECT_TRUE(probe_->waitFor([&] {
    return inhibitions() == Held{true, {"Tarnwick"}};
  })) << failure();
  EXPECT_TRUE(logindHolds("idle")) << failure();
  EXPECT_EQ(host_->itemProperty("IconName"), "pill.fill");
  ASSERT_EQ(testing::runCommandLine({"--toggle"}).status, 0);
  EXPECT_TRUE(releasedOrAborted()) << failure();
  EXPECT_TRUE(logindHolds("")) << failure();
}

TEST_F(TheProgramInXfce, ListsAnotherProgramsInhibitionWhenTheMenuOpens) {
  startPowerManager();
  startTarnwick("Prevent Display Sleep");
  clickIcon();  // on: its own inhibition is never listed as another program's
  ASSERT_TRUE(probe_->waitFor([&] {
    return inhibitions() == Held{true, {"Tarnwick"}};
  })) << failure();

  testing::PowerManagementInhibition player(buses().sessionBusAddress(), "Film Player",
                                            "Playing a film");
  ASSERT_TRUE(player.held()) << player.refusal();
  // Xfce's power manager does not say that its list changed: the menu reads it as it opens.
  clickIcon(XfceTray::Button::right);
  std::string shown;
  EXPECT_TRUE(waitForLabels([&](const std::string& text) {
    shown = text;
    return text.find("Also Preventing Display Sleep|Film Player|") != std::string::npos;
  })) << shown;
  EXPECT_EQ(shown.find("Film Player"), shown.rfind("Film Player")) << "listed once: " << shown;
  EXPECT_EQ(shown.find("|Tarnwick|"), std::string::npos) << shown;
  // Drawn: two more entries than before, the header and the player. The panel keeps the size
  // of the menu it opened, so the list read as it opened shows in full from the next opening.
  desktop().click(0, 0);  // closes the menu
  ASSERT_TRUE(desktop().waitFor([] { return desktop().popups().empty(); })) << failure();
  clickIcon(XfceTray::Button::right);
  ASSERT_TRUE(desktop().waitFor([] {
    const auto menus = desktop().popups();
    return menus.size() == 1 && desktop().entries(menus[0]).size() == 7;
  })) << failure();
  shot("menu.png");
  EXPECT_TRUE(probe_->waitFor([&] {
    return inhibitions() == Held{true, {"Tarnwick", "Film Player"}} ||
           inhibitions() == Held{true, {"Film Player", "Tarnwick"}};
  })) << "each once in the power manager's own list";

  // Gone once the player leaves, at the next opening.
  desktop().click(0, 0);  // closes the menu
  ASSERT_TRUE(desktop().waitFor([] { return desktop().popups().empty(); })) << failure();
  player.leave();
  ASSERT_TRUE(probe_->waitFor([&] { return inhibitions() == Held{true, {"Tarnwick"}}; }));
  clickIcon(XfceTray::Button::right);
  EXPECT_TRUE(waitForLabels([&](const std::string& text) {
    shown = text;
    return text.find("Film Player") == std::string::npos;
  })) << shown;
  desktop().click(0, 0);
}

}  // namespace
}  // namespace tarnwick
