// SPDX-License-Identifier: GPL-3.0-or-later

// The program in the real KDE Plasma 6.3 desktop on Wayland, used as a user uses it: a left
// click on its icon in plasmashell's tray turns prevention on and off; a right click opens the
// menu, which lists another program keeping the computer awake, and choosing that program passes
// the activation token the tray gave for the menu's opening on to it, so that KWin may raise its
// window. The clicks go through KWin's fake-input protocol; what they did is seen on the buses.
//
// What Plasma 6.3 was seen to do here: ProvideXdgActivationToken before Activate, and before
// AboutToShow(0) and Event(0, "opened") of a right click; then Event(0, "closed") and only after
// it Event(id, "clicked"), with no token of its own. KWin shows the menu only after the token,
// AboutToShow(0) and Event(0, "opened"), and gives it the keyboard from then on: key presses sent
// as soon as the token came were lost on a busy machine, the first Down or all of them, so that
// Enter chose "Prevent Sleep" or nothing.

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tests/support/application_stand_in.hpp"
#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/command_line.hpp"
#include "platform/tests/support/desktop_checks.hpp"
#include "platform/tests/support/desktop_suite.hpp"
#include "platform/tests/support/idle_checks.hpp"
#include "platform/tests/support/kde_desktop.hpp"
#include "platform/tests/support/sleep_requests.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::ApplicationStandIn;
using testing::KdeWaylandDesktop;
using testing::PlasmaProbe;
using testing::SleepRequests;
using testing::Subprocess;

// What the tray asks of the program's item, as a monitor of the session bus sees it go by: the
// menu read (plasmashell reads it once it has taken the item in, so a click may find its icon),
// and the tokens it gives. It keeps a log of every menu call and signal, and of what the test
// notes it did in between, for failure messages.
class TrayWatch {
 public:
  explicit TrayWatch(const std::string& address) {
    sd_bus* raw = nullptr;
    testing::checkBus(sd_bus_new(&raw), "sd_bus_new");
    bus_.reset(raw);
    testing::checkBus(sd_bus_set_address(raw, address.c_str()), "sd_bus_set_address");
    testing::checkBus(sd_bus_set_bus_client(raw, 1), "sd_bus_set_bus_client");
    testing::checkBus(sd_bus_set_monitor(raw, 1), "sd_bus_set_monitor");
    testing::checkBus(sd_bus_start(raw), "connecting to " + address);
    asker_ = testing::connectBus<testing::UnflushedBus>(address, 10s);
    testing::checkBus(sd_bus_add_filter(raw, nullptr, &TrayWatch::onMessage, this), "a filter");
    sd::BusError error;
    testing::checkBus(
        sd_bus_call_method(raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus.Monitoring", "BecomeMonitor", &error, nullptr,
                           "asu", 3, "type='method_call',member='ProvideXdgActivationToken'",
                           "type='method_call',interface='com.canonical.dbusmenu'",
                           "type='signal',interface='com.canonical.dbusmenu'", 0U),
        "BecomeMonitor");
  }

  // Serves the monitor until `count` tokens have gone by in all; false at the deadline.
  bool waitFor(std::size_t count, std::chrono::milliseconds deadline = 10s) {
    return testing::serveUntil(
        bus_.get(), [&] { return tokens.size() >= count; }, deadline);
  }

  // Serves the monitor until process `reader` has read the menu of process `owner`'s item.
  bool waitForMenuRead(pid_t owner, pid_t reader, std::chrono::milliseconds deadline = 10s) {
    const std::pair<pid_t, pid_t> read{owner, reader};
    return testing::serveUntil(
        bus_.get(),
        [&] { return std::find(menuReads_.begin(), menuReads_.end(), read) != menuReads_.end(); },
        deadline);
  }

  // Reads what has come in so far, then logs `what` the test did after it.
  void note(const std::string& what) {
    testing::serveUntil(
        bus_.get(), [] { return false; }, std::chrono::milliseconds(0));
    log(what);
  }

  // The log, a line each, with the time since the watch began (when the watch read a message,
  // which is later than it was sent while the test waits on something else).
  std::string history() const {
    std::string text;
    for (const auto& line : history_) text += line + "\n";
    return text;
  }

  std::vector<std::string> tokens;

 private:
  void log(const std::string& what) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began_);
    history_.push_back("+" + std::to_string(since.count()) + " ms " + what);
  }

  static int onMessage(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<TrayWatch*>(userdata);
    const char* sender = sd_bus_message_get_sender(message);
    const char* member = sd_bus_message_get_member(message);
    // The bus daemon's own word to the monitor (NameAcquired, NameLost).
    if (sender == nullptr || member == nullptr ||
        std::string_view(sender) == "org.freedesktop.DBus") {
      return 1;
    }
    const pid_t from = self->pidOf(sender);
    std::string seen = member;
    const char* token = nullptr;
    const char* type = nullptr;
    std::int32_t id = 0;
    if (sd_bus_message_is_method_call(message, "org.kde.StatusNotifierItem",
                                      "ProvideXdgActivationToken") &&
        sd_bus_message_read(message, "s", &token) >= 0) {
      self->tokens.emplace_back(token);
    } else if (sd_bus_message_is_method_call(message, "com.canonical.dbusmenu", "GetLayout") &&
               sd_bus_message_get_destination(message) != nullptr) {
      self->menuReads_.emplace_back(self->pidOf(sd_bus_message_get_destination(message)), from);
      // The test's own reads of the menu go unlogged.
      if (from == getpid()) return 1;
    } else if (sd_bus_message_is_method_call(message, "com.canonical.dbusmenu", "Event") &&
               sd_bus_message_read(message, "is", &id, &type) >= 0) {
      seen += "(" + std::to_string(id) + ", " + type + ")";
    } else if (sd_bus_message_is_method_call(message, "com.canonical.dbusmenu", "AboutToShow") &&
               sd_bus_message_read(message, "i", &id) >= 0) {
      seen += "(" + std::to_string(id) + ")";
    }
    self->log(seen + " from pid " + std::to_string(from));
    // Taken: sd-bus would answer a call that nothing took with an error, and the bus ends a
    // monitor's connection as soon as it sends anything.
    return 1;
  }

  // The process behind a connection, asked of the bus; -1 if it cannot tell.
  pid_t pidOf(const char* connection) {
    if (connection == nullptr) return -1;
    auto& known = pids_[connection];
    if (known == 0) {
      sd::BusError error;
      sd_bus_message* reply = nullptr;
      std::uint32_t pid = 0;
      if (sd_bus_call_method(asker_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetConnectionUnixProcessID", &error, &reply,
                             "s", connection) >= 0) {
        sd_bus_message_read_basic(reply, 'u', &pid);
      }
      sd::Message owned(reply);
      known = pid != 0 ? static_cast<pid_t>(pid) : -1;
    }
    return known;
  }

  testing::UnflushedBus bus_;
  testing::UnflushedBus asker_;  // a monitor may only listen: questions go on another connection
  std::vector<std::pair<pid_t, pid_t>> menuReads_;  // the item's process, the reader's
  std::map<std::string, pid_t> pids_;
  std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  std::vector<std::string> history_;
};

class InPlasmaOnWayland : public testing::DesktopSuite<KdeWaylandDesktop, "KDE_Wayland"> {
 protected:
  void startTest() override {
    requests_.emplace(buses().systemBusAddress());
    probe_.emplace(buses().sessionBusAddress());
    tray_.emplace(buses().sessionBusAddress());
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = std::filesystem::path(buses().directory()) / test->name();
    std::filesystem::create_directories(folder_ / "config");
    const std::string data = (folder_ / "data").string();
    std::filesystem::create_directories(data);
    tarnwick_ =
        desktop().start({testing::program()}, {{"XDG_CONFIG_HOME", (folder_ / "config").string()},
                                               {"XDG_DATA_HOME", data},
                                               {"XDG_DATA_DIRS", data}});
    tarnwick_->closeStdin();
    ASSERT_TRUE(probe().followItem(tarnwick_->pid())) << failure();
    // The watcher lists the item at once; the tray shows it once plasmashell has read it.
    ASSERT_TRUE(tray().waitForMenuRead(tarnwick_->pid(), desktop().pidOf("plasmashell")))
        << failure();
  }

  void endTest() override {
    if (tarnwick_) tarnwick_->terminate(5000ms);
    tarnwick_.reset();
    tray_.reset();
    probe_.reset();
    requests_.reset();
  }

  // For a failed step: what went by between the tray and the item and what the test did, in
  // order, and every request to sleep that logind saw during the test (the machine is left idle
  // long enough to suspend only in the idle tests), then the desktop's account.
  std::string failure() {
    std::string text;
    if (tray_) {
      tray().note("the step failed");
      text += "plasmashell is pid " + std::to_string(desktop().pidOf("plasmashell")) +
              ", the program pid " + (tarnwick_ ? std::to_string(tarnwick_->pid()) : "-") +
              "; on the session bus, and the test's input:\n" + tray().history();
    }
    if (requests_) {
      requests_->serveFor(std::chrono::milliseconds(0));
      text +=
          "requests to sleep during the test: " + testing::describeRequests(*requests_, 0) + "\n";
    }
    return text + DesktopSuite::failure();
  }

  PlasmaProbe& probe() { return *probe_; }
  TrayWatch& tray() { return *tray_; }

  void clickIcon(bool right = false) {
    tray().note(right ? "a right click" : "a left click");
    desktop().click(KdeWaylandDesktop::kFirstIconX, KdeWaylandDesktop::kFirstIconY, right);
    tray().note("KWin took the click");
  }
  void keys(const std::vector<int>& codes) {
    tray().note("key presses");
    desktop().keys(codes);
    tray().note("KWin took the keys");
  }

  // Whether logind lists this program's one lock of `what` ("" for none of its): PowerDevil
  // holds locks of its own beside it.
  bool logindHolds(const std::string& what) {
    return testing::logindHolds(buses(), tarnwick().pid(), what);
  }

  // Input, as a hand on the mouse gives it: the pointer moves a pixel at the screen's right
  // edge, where clicks leave it. PowerDevil counts the session's idle time as KWin tells it,
  // from here.
  void nudge() {
    nudgedLeft_ = !nudgedLeft_;
    tray().note("a nudge");
    desktop().move(nudgedLeft_ ? 1022 : 1023, 300);
  }

  std::filesystem::path folder_;
  std::optional<PlasmaProbe> probe_;
  std::optional<TrayWatch> tray_;
  std::optional<SleepRequests> requests_;  // during the whole test, for failure()
  bool nudgedLeft_ = false;
};

TEST_F(InPlasmaOnWayland, ItsIconInThePanelTurnsPreventionOnAndOffOnALeftClick) {
  // Each left click: a token first, then Activate.
  clickIcon();
  ASSERT_TRUE(tray().waitFor(1)) << failure();
  ASSERT_TRUE(logindHolds("sleep")) << failure();
  clickIcon();
  ASSERT_TRUE(tray().waitFor(2)) << failure();
  EXPECT_TRUE(logindHolds("")) << failure();
}

TEST_F(InPlasmaOnWayland, ChoosingAnotherProgramInTheMenuPassesItTheTokenOfTheMenusOpening) {
  // Another program keeping the system awake, started from the entry of an application that
  // D-Bus brings to the front; the test answers for the application.
  ApplicationStandIn viewer(buses().sessionBusAddress(), "org.example.Viewer");
  const std::string entry = (folder_ / "data/org.example.Viewer.desktop").string();
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Viewer\nDBusActivatable=true\n";
  auto blocker = desktop().start(
      {"sh", "-c",
       "export GIO_LAUNCHED_DESKTOP_FILE_PID=$$; exec systemd-inhibit --what=idle --who=viewer "
       "--why=Slides --mode=block sh -c 'echo ready; exec cat'"},
      {{"GIO_LAUNCHED_DESKTOP_FILE", entry}});
  std::string line;
  ASSERT_TRUE(blocker->waitForStdoutLine(line, 10s)) << blocker->stderrText();
  ASSERT_TRUE(probe().waitFor([&] { return probe().menu().find("viewer|") != std::string::npos; }))
      << probe().menu();

  const std::size_t menus = desktop().menusShown();
  clickIcon(true);
  ASSERT_TRUE(tray().waitFor(1)) << failure();
  ASSERT_TRUE(desktop().waitForMenusShown(menus + 1)) << failure();
  tray().note("KWin shows a menu of plasmashell's");
  // "Prevent Sleep", then past the separator and the header the first entry of the section.
  keys({KEY_DOWN, KEY_DOWN, KEY_ENTER});
  ASSERT_TRUE(viewer.waitForActivations(1)) << failure();
  const auto& call = viewer.activations()[0];
  EXPECT_EQ(call.strings.count("activation-token"), 1U);
  EXPECT_EQ(call.strings.at("activation-token"), tray().tokens[0]);
  EXPECT_EQ(call.strings.at("desktop-startup-id"), tray().tokens[0]);
  blocker->closeStdin();
}

// PowerDevil suspends the idle machine while the program is off, and not while it prevents idle
// sleep, when the person's own Suspend (PowerDevil's suspend action) still goes through, as on
// X11 (where the suite also has the Prevent Display Sleep case): here KWin, not the X server,
// tells PowerDevil how long the session has been idle.
TEST_F(InPlasmaOnWayland, WhileItIsOffPowerDevilSuspendsTheIdleMachine) {
  SleepRequests requests(buses().systemBusAddress());
  EXPECT_TRUE(testing::suspendsWhenIdle(
      requests, [&] { nudge(); }, testing::KdeDesktop::kIdleSuspend, desktop().pidOf("powerdevil")))
      << failure();
}

TEST_F(InPlasmaOnWayland, PreventIdleSleepKeepsTheIdleMachineUpAndItsOwnSuspendStillWorks) {
  SleepRequests requests(buses().systemBusAddress());
  clickIcon();
  ASSERT_TRUE(tray().waitFor(1)) << failure();
  ASSERT_TRUE(logindHolds("sleep")) << failure();
  ASSERT_TRUE(probe().waitFor([&] {
    return probe().hasInhibition(PlasmaProbe::kInterruptSession);
  })) << "PowerDevil does not go by the program\n"
      << failure();
  EXPECT_TRUE(testing::staysUpWhenIdle(
      requests, [&] { nudge(); }, testing::KdeDesktop::kIdleSuspend))
      << failure();
  EXPECT_TRUE(testing::ownSuspend(
      requests, [&] { probe().suspendToRam(); }, desktop().pidOf("powerdevil")))
      << failure();
  clickIcon();
  ASSERT_TRUE(tray().waitFor(2)) << failure();
  EXPECT_TRUE(logindHolds("")) << failure();
}

}  // namespace
}  // namespace tarnwick
