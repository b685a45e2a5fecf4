// The program in Xfce as a user meets it: xfce4-panel's Status Tray and xfce4-power-manager
// under one Xvfb, on the private session bus, with the real systemd-logind. Clicks go to the
// screen; what the power manager says of its inhibitions is read from it.
//
// The panel starts once for all the tests here. The power manager starts afresh for each turn
// on and off: xfce4-power-manager 4.18 under Xvfb (which has no DPMS) aborts now and then
// shortly after an UnInhibit while xfconfd runs, and a fresh one keeps that from the next step.

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "platform/bus/sd_bus.hpp"
#include "platform/tests/support/command_line.hpp"
#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/session_probe.hpp"
#include "platform/tests/support/tray_host.hpp"
#include "platform/tests/support/xfce_tray.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::Inhibitor;
using testing::PrivateBuses;
using testing::SessionProbe;
using testing::Subprocess;
using testing::TrayHost;
using testing::XfceTray;
using Inhibitors = std::vector<Inhibitor>;
using Held = std::pair<bool, std::vector<std::string>>;

class TheProgramInXfce : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (unavailable()) return;
    buses_ = new PrivateBuses;
    tray_ = new XfceTray(*buses_, buses_->directory() + "/xfce");
    std::filesystem::create_directories(kShots);
  }
  static void TearDownTestSuite() {
    delete tray_;
    tray_ = nullptr;
    delete buses_;
    buses_ = nullptr;
  }

  static std::optional<std::string> unavailable() {
    if (auto reason = PrivateBuses::unavailableReason()) return reason;
    if (auto reason = XfceTray::unavailableReason()) return reason;
    if (!testing::findExecutable("xfce4-power-manager")) {
      return "xfce4-power-manager is not installed";
    }
    return std::nullopt;
  }

  void SetUp() override {
    if (auto reason = unavailable()) GTEST_SKIP() << *reason;
    ASSERT_NE(tray_, nullptr);
    config_ = buses_->directory() + "/config-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    probe_.emplace(buses_->sessionBusAddress());
  }

  void TearDown() override {
    stopTarnwick();
    power_.reset();
  }

  void stopTarnwick() {
    host_.reset();
    if (!tarnwick_) return;
    tarnwick_->terminate(5s);
    tarnwick_.reset();
    // Its icon leaves the tray before another comes.
    EXPECT_TRUE(tray_->waitFor([] { return tray_->drawnPixels(tray_->itemSlot()) == 0; }));
  }

  // A new power manager, in place of the one before.
  void startPowerManager() {
    power_.reset();
    power_ = std::make_unique<Subprocess>(
        std::vector<std::string>{"xfce4-power-manager", "--no-daemon"},
        Subprocess::Env{{"DISPLAY", tray_->display()}, {"NO_AT_BRIDGE", "1"}},
        testing::SubprocessOptions{buses_->directory() + "/xfce4-power-manager.log", {}});
    ASSERT_TRUE(buses_->waitForSessionName("org.freedesktop.PowerManagement"))
        << "xfce4-power-manager did not start";
  }

  // The program, off, in `mode`, until its icon shows in the panel.
  void startTarnwick(const std::string& mode) {
    stopTarnwick();
    std::filesystem::create_directories(config_ + "/tarnwick");
    std::ofstream(config_ + "/tarnwick/tarnwick.conf")
        << "[Tarnwick]\nenabled=false\nmode=" << mode << "\n";
    tarnwick_ = std::make_unique<Subprocess>(
        std::vector<std::string>{TARNWICK_BINARY},
        Subprocess::Env{
            {"DISPLAY", tray_->display()}, {"XDG_CONFIG_HOME", config_}, {"LANG", "C.UTF-8"}});
    ASSERT_TRUE(tray_->waitFor([] { return tray_->itemShown(); })) << tarnwick_->stderrText();
    host_.emplace(buses_->sessionBusAddress(), TrayHost::Behaviour{.watcher = false});
    host_->useItem(trayItemOf(*buses_, tarnwick_->pid()));
  }

  void clickIcon(XfceTray::Button button = XfceTray::Button::left) {
    const testing::Rect slot = tray_->itemSlot();
    tray_->click(slot.centreX(), slot.centreY(), button);
  }

  std::optional<Held> inhibitions() { return probe_->xfceInhibitions(); }

  // True once the power manager says it holds nothing. A power manager that aborted on the
  // way (see above) says nothing either way; that is its fault, not the program's, and is told.
  bool releasedOrAborted() {
    const bool released = probe_->waitFor([&] {
      return inhibitions() == Held{false, {}} || power_->waitExit(0ms) == 128 + SIGABRT;
    });
    if (released && power_->exitStatus()) {
      std::cerr << "xfce4-power-manager aborted after the release (its fault under Xvfb)\n";
    }
    return released;
  }

  bool logindHolds(const std::string& what) {
    const auto pid = static_cast<std::uint32_t>(tarnwick_->pid());
    return buses_->waitForInhibitors([&](const Inhibitors& list) {
      const auto ours =
          std::count_if(list.begin(), list.end(), [&](const Inhibitor& i) { return i.pid == pid; });
      if (what.empty()) return ours == 0;
      return ours == 1 && std::any_of(list.begin(), list.end(), [&](const Inhibitor& i) {
               return i.pid == pid && i.what == what;
             });
    });
  }

  // The labels of the menu's top level, joined by '|'.
  std::string labels() {
    std::string text;
    for (const auto& node : host_->layout().children) {
      text += (node.property("type") == "separator" ? std::string("---") : node.property("label")) +
              "|";
    }
    return text;
  }

  // True once the menu's labels satisfy `pred`: checked now and after each LayoutUpdated.
  bool waitForLabels(const std::function<bool(const std::string&)>& pred) {
    for (;;) {
      const int seen = host_->signalCount("LayoutUpdated");
      if (pred(labels())) return true;
      if (!host_->waitForSignals("LayoutUpdated", seen + 1)) return false;
    }
  }

  std::string failure() {
    tray_->screenshot(std::string(kShots) + "/xfce-failure.png");
    return std::string("screen in ") + kShots + "/xfce-failure.png; the program said:\n" +
           (tarnwick_ ? tarnwick_->stderrText() : std::string());
  }

  static constexpr const char* kShots = TARNWICK_SCREENSHOTS;
  static inline PrivateBuses* buses_ = nullptr;
  static inline XfceTray* tray_ = nullptr;
  std::string config_;
  std::optional<SessionProbe> probe_;
  std::optional<TrayHost> host_;
  std::unique_ptr<Subprocess> power_;
  std::unique_ptr<Subprocess> tarnwick_;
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

  auto player = sd::openBus(sd::BusKind::session);
  ASSERT_TRUE(player);
  sd::BusError error;
  ASSERT_GE(sd_bus_call_method(player->get(), "org.freedesktop.PowerManagement",
                               "/org/freedesktop/PowerManagement/Inhibit",
                               "org.freedesktop.PowerManagement.Inhibit", "Inhibit", &error,
                               nullptr, "ss", "Film Player", "Playing a film"),
            0)
      << error.message;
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
  tray_->click(0, 0);  // closes the menu
  ASSERT_TRUE(tray_->waitFor([] { return tray_->popups().empty(); })) << failure();
  clickIcon(XfceTray::Button::right);
  ASSERT_TRUE(tray_->waitFor([] {
    const auto menus = tray_->popups();
    return menus.size() == 1 && tray_->entries(menus[0]).size() == 7;
  })) << failure();
  tray_->screenshot(std::string(kShots) + "/xfce-menu.png");
  EXPECT_TRUE(probe_->waitFor([&] {
    return inhibitions() == Held{true, {"Tarnwick", "Film Player"}} ||
           inhibitions() == Held{true, {"Film Player", "Tarnwick"}};
  })) << "each once in the power manager's own list";

  // Gone once the player leaves, at the next opening.
  tray_->click(0, 0);  // closes the menu
  ASSERT_TRUE(tray_->waitFor([] { return tray_->popups().empty(); })) << failure();
  player->reset();
  ASSERT_TRUE(probe_->waitFor([&] { return inhibitions() == Held{true, {"Tarnwick"}}; }));
  clickIcon(XfceTray::Button::right);
  EXPECT_TRUE(waitForLabels([&](const std::string& text) {
    shown = text;
    return text.find("Film Player") == std::string::npos;
  })) << shown;
  tray_->click(0, 0);
}

}  // namespace
}  // namespace tarnwick
