// SPDX-License-Identifier: GPL-3.0-or-later

// The program in Xfce as a user meets it: xfce4-panel's Status Tray and xfce4-power-manager
// under one Xvfb, on the private session bus, with the real systemd-logind. Clicks go to the
// screen; what the power manager says of its inhibitions is read from it.
//
// The panel starts once for all the tests here (platform/tests/support/desktop_suite.hpp). The
// power manager starts afresh for each turn on and off, which keeps its aborts under Xvfb
// (platform/tests/support/xfce_power_manager.hpp) from the next step.
//
// What the person gets from the two modes is judged by what the power manager does when nobody
// touches the computer: whether it blanks the screen and asks logind to suspend (seen on the
// private system bus), and whether the person's own Suspend still reaches logind and is let
// through. Its idle time is in whole minutes, so those tests wait a minute or two each.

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
#include "platform/tests/support/idle_checks.hpp"
#include "platform/tests/support/menu_labels.hpp"
#include "platform/tests/support/session_probe.hpp"
#include "platform/tests/support/sleep_requests.hpp"
#include "platform/tests/support/system_services.hpp"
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

using testing::PolkitAuthority;
using testing::SleepRequests;
using testing::SleepUnitsStandIn;
using testing::UPowerDaemon;
using testing::XfcePowerSettings;

// The shortest idle time the power manager takes. Its inactivity-on-ac is in whole minutes: 4.18
// reads 14 as never and its settings dialog offers 15 minutes at the least, but it takes 1 from
// xfconf as it takes any other number; 4.20 reads 0 as never and offers 1 minute.
constexpr std::chrono::seconds kIdleTime{60};
// The blank time: in 4.18 the power manager's own blank-on-ac, in minutes, which it gives the X
// server; in 4.20 the X server's own, as `xset s` sets it, which the power manager only turns
// off while it is inhibited. A minute, as short as 4.18 allows. The X server's screen saver is
// what blanks on Xvfb, which has no DPMS.
constexpr std::chrono::seconds kBlankTime{60};

// Xfce here: the panel's Status Tray on its screen, and a power manager to start beside it; on the
// system bus, polkit, which the power manager asks whether the user may suspend, UPower, which
// tells it that the computer is on AC, and the service manager's stand-in, with which logind says
// that the computer can suspend.
struct XfceDesktop : XfceTray {
  static std::optional<std::string> unavailableReason() {
    if (auto reason = XfceTray::unavailableReason()) return reason;
    if (auto reason = PolkitAuthority::unavailableReason()) return reason;
    if (auto reason = UPowerDaemon::unavailableReason()) return reason;
    return XfcePowerManager::unavailableReason();
  }
  XfceDesktop(testing::PrivateBuses& buses, const std::string& directory)
      : XfceTray(buses, directory),
        polkit(buses),
        upower(buses),
        sleepUnits(buses, SLEEP_UNITS_STAND_IN) {}
  PolkitAuthority polkit;
  UPowerDaemon upower;
  SleepUnitsStandIn sleepUnits;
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
    if (shortIdleTimes_) {
      XfcePowerSettings settings(buses().sessionBusAddress());
      for (const char* name : {"inactivity-on-ac", "inactivity-sleep-mode-on-ac", "blank-on-ac",
                               "lock-screen-suspend-hibernate"}) {
        settings.reset(name);
      }
      desktop().screen().setBlankTime(blankTimeBefore_);
    }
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

  // A new power manager, as above, that suspends the computer after kIdleTime without input and
  // blanks the screen after kBlankTime, as the person set it in its settings dialog; and without
  // locking the screen as it suspends, which no screen locker here could (it would ask the person
  // whether to suspend unlocked).
  void startPowerManagerWithShortIdleTimes() {
    XfcePowerSettings settings(buses().sessionBusAddress());
    settings.set("inactivity-on-ac", static_cast<std::uint32_t>(kIdleTime.count() / 60));
    settings.set("inactivity-sleep-mode-on-ac", std::uint32_t{1});  // Suspend
    settings.set("blank-on-ac", static_cast<std::int32_t>(kBlankTime.count() / 60));
    settings.set("lock-screen-suspend-hibernate", false);
    if (!shortIdleTimes_) blankTimeBefore_ = desktop().screen().blankTime();
    shortIdleTimes_ = true;
    desktop().screen().setBlankTime(kBlankTime);
    startPowerManager();
  }

  // The program on in `mode`, beside such a power manager, until the power manager lists it.
  void turnOnBesidePowerManagerWithShortIdleTimes(const std::string& mode) {
    startPowerManagerWithShortIdleTimes();
    startTarnwick(mode);
    clickIcon();
    ASSERT_TRUE(probe_->waitFor([&] {
      return inhibitions() == Held{true, {"Tarnwick"}};
    })) << failure();
  }

  // Input, as a person's hand on the mouse: the idle time starts again from now.
  void touch() {
    desktop().hover(desktop().screen().width() / 2, desktop().screen().height() / 2);
    desktop().hover(desktop().screen().width() - 1, desktop().screen().height() - 1);
    touched_ = std::chrono::steady_clock::now();
  }

  // The person's own Suspend through the power manager, as its Suspend entry makes it. While
  // an application inhibits it, the power manager first asks on screen, "An application is
  // currently disabling the automatic sleep. Doing this action now may damage the working state
  // of this application. Are you sure you want to hibernate the system?", with No and Yes: the
  // person answers Yes, by a click.
  void theirOwnSuspend() {
    power_->requestSuspend();
    std::optional<testing::Rect> question;
    ASSERT_TRUE(desktop().waitFor([&] {
      question = desktop().screen().findOfType("xfce4-power-manager", "_NET_WM_WINDOW_TYPE_DIALOG");
      return question && !desktop().screen().unpainted(*question);
    })) << "the power manager asked nothing: "
        << failure();
    shot("question.png");
    // Its bottom row holds its two buttons side by side, each half as wide as it: No, then Yes.
    desktop().click(question->x + question->width * 3 / 4, question->y + question->height - 16);
  }

  // What logind answers the power manager's CanSuspend, which 4.20 asks before any suspend and
  // 4.18 does not: for failure messages.
  std::string logindCanSuspend() {
    auto bus = testing::connectBus(buses().systemBusAddress(), 5s);
    sd::BusError error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "CanSuspend", &error, &raw, "") < 0) {
      return error.message != nullptr ? error.message : "no answer";
    }
    const sd::Message reply(raw);
    const char* answer = nullptr;
    if (sd_bus_message_read(raw, "s", &answer) < 0 || answer == nullptr) return "unreadable";
    return answer;
  }

  // What the power manager said, with logind's CanSuspend, for the idle tests' failures.
  std::string itsSide() {
    return failure() + " (logind's CanSuspend: " + logindCanSuspend() +
           ")\n--- xfce4-power-manager:\n" + power_->log();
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
  bool shortIdleTimes_ = false;
  std::chrono::steady_clock::time_point touched_;
  std::chrono::seconds blankTimeBefore_{0};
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

// Off, the desktop goes on as it would without the program: the screen blanks, and the power
// manager suspends the idle computer.
TEST_F(TheProgramInXfce, WhileOffTheIdleComputerBlanksAndSuspends) {
  SleepRequests requests(buses().systemBusAddress());
  startPowerManagerWithShortIdleTimes();
  startTarnwick("Prevent Idle Sleep");
  const int blanked = desktop().screen().blankings();

  EXPECT_TRUE(testing::suspendsWhenIdle(
      requests, [&] { touch(); }, kIdleTime, power_->pid()))
      << itsSide();
  EXPECT_TRUE(desktop().waitFor([&] { return desktop().screen().blankings() > blanked; },
                                std::chrono::ceil<std::chrono::milliseconds>(
                                    touched_ + 2 * kBlankTime - std::chrono::steady_clock::now())))
      << "the screen did not blank: " << failure();
}

// Prevent Idle Sleep: the idle computer does not suspend by itself (in Xfce the power manager's
// inhibition keeps the screen on too), and the person's own Suspend still works.
TEST_F(TheProgramInXfce, PreventIdleSleepKeepsTheIdleComputerAwakeAndItsOwnSuspendWorks) {
  SleepRequests requests(buses().systemBusAddress());
  ASSERT_NO_FATAL_FAILURE(turnOnBesidePowerManagerWithShortIdleTimes("Prevent Idle Sleep"));

  EXPECT_TRUE(testing::staysUpWhenIdle(
      requests, [&] { touch(); }, kIdleTime))
      << itsSide();
  ASSERT_FALSE(power_->aborted()) << "xfce4-power-manager aborted (its fault under Xvfb)";
  EXPECT_TRUE(testing::ownSuspend(
      requests, [&] { theirOwnSuspend(); }, power_->pid()))
      << itsSide();
}

// Prevent Display Sleep: the screen does not blank and the idle computer does not suspend; the
// person's own Suspend still works.
TEST_F(TheProgramInXfce, PreventDisplaySleepKeepsTheScreenOnAndItsOwnSuspendWorks) {
  SleepRequests requests(buses().systemBusAddress());
  ASSERT_NO_FATAL_FAILURE(turnOnBesidePowerManagerWithShortIdleTimes("Prevent Display Sleep"));
  const int blanked = desktop().screen().blankings();

  EXPECT_TRUE(testing::staysUpWhenIdle(
      requests, [&] { touch(); }, kIdleTime))
      << itsSide();
  EXPECT_EQ(desktop().screen().blankings(), blanked) << "the screen blanked: " << failure();
  EXPECT_FALSE(desktop().screen().blanked()) << failure();
  ASSERT_FALSE(power_->aborted()) << "xfce4-power-manager aborted (its fault under Xvfb)";
  EXPECT_TRUE(testing::ownSuspend(
      requests, [&] { theirOwnSuspend(); }, power_->pid()))
      << itsSide();
}

}  // namespace
}  // namespace tarnwick
