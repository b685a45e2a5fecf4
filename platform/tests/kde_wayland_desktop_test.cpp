// The program in the real KDE Plasma 6.3 desktop on Wayland, used as a user uses it: a left
// click on its icon in plasmashell's tray turns prevention on and off; a right click opens the
// menu, which lists another program keeping the computer awake, and choosing that program passes
// the activation token the tray gave for the menu's opening on to it, so that KWin may raise its
// window. The clicks go through KWin's fake-input protocol; what they did is seen on the buses.
//
// What Plasma 6.3 was seen to do here: ProvideXdgActivationToken before Activate, and before
// AboutToShow(0) and Event(0, "opened") of a right click; then Event(0, "closed") and only after
// it Event(id, "clicked"), with no token of its own.

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <systemd/sd-bus.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/tests/support/application_stand_in.hpp"
#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/command_line.hpp"
#include "platform/tests/support/desktop_suite.hpp"
#include "platform/tests/support/kde_desktop.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::ApplicationStandIn;
using testing::Inhibitor;
using testing::KdeWaylandDesktop;
using testing::PlasmaProbe;
using testing::Subprocess;

// The tokens the tray gives the program's item, as a monitor of the session bus sees them go by.
class TokenWatch {
 public:
  explicit TokenWatch(const std::string& address) {
    sd_bus* raw = nullptr;
    testing::checkBus(sd_bus_new(&raw), "sd_bus_new");
    bus_.reset(raw);
    testing::checkBus(sd_bus_set_address(raw, address.c_str()), "sd_bus_set_address");
    testing::checkBus(sd_bus_set_bus_client(raw, 1), "sd_bus_set_bus_client");
    testing::checkBus(sd_bus_set_monitor(raw, 1), "sd_bus_set_monitor");
    testing::checkBus(sd_bus_start(raw), "connecting to " + address);
    testing::checkBus(sd_bus_add_filter(raw, nullptr, &TokenWatch::onMessage, this), "a filter");
    sd::BusError error;
    testing::checkBus(
        sd_bus_call_method(raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus.Monitoring", "BecomeMonitor", &error, nullptr,
                           "asu", 1, "type='method_call',member='ProvideXdgActivationToken'", 0U),
        "BecomeMonitor");
  }

  // Serves the monitor until `count` tokens have gone by in all; false at the deadline.
  bool waitFor(std::size_t count, std::chrono::milliseconds deadline = 10s) {
    return testing::serveUntil(
        bus_.get(), [&] { return tokens.size() >= count; }, deadline);
  }

  std::vector<std::string> tokens;

 private:
  static int onMessage(sd_bus_message* message, void* userdata, sd_bus_error*) {
    const char* token = nullptr;
    if (sd_bus_message_is_method_call(message, "org.kde.StatusNotifierItem",
                                      "ProvideXdgActivationToken") &&
        sd_bus_message_read(message, "s", &token) >= 0) {
      static_cast<TokenWatch*>(userdata)->tokens.emplace_back(token);
    }
    return 0;
  }

  testing::UnflushedBus bus_;
};

class InPlasmaOnWayland : public testing::DesktopSuite<KdeWaylandDesktop, "KDE_Wayland"> {
 protected:
  void startTest() override {
    probe_.emplace(buses().sessionBusAddress());
    tokens_.emplace(buses().sessionBusAddress());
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
  }

  void endTest() override {
    if (tarnwick_) tarnwick_->terminate(5000ms);
    tarnwick_.reset();
    tokens_.reset();
    probe_.reset();
  }

  PlasmaProbe& probe() { return *probe_; }
  TokenWatch& tokens() { return *tokens_; }

  void clickIcon(bool right = false) {
    desktop().click(KdeWaylandDesktop::kFirstIconX, KdeWaylandDesktop::kFirstIconY, right);
  }

  // Whether logind's locks are this program's one lock of sleep.
  auto held() {
    const auto pid = static_cast<std::uint32_t>(tarnwick().pid());
    return [pid](const std::vector<Inhibitor>& list) {
      return list.size() == 1 && list[0].pid == pid && list[0].what == "sleep";
    };
  }

  std::filesystem::path folder_;
  std::optional<PlasmaProbe> probe_;
  std::optional<TokenWatch> tokens_;
};

TEST_F(InPlasmaOnWayland, ItsIconInThePanelTurnsPreventionOnAndOffOnALeftClick) {
  // Each left click: a token first, then Activate.
  clickIcon();
  ASSERT_TRUE(tokens().waitFor(1)) << failure();
  ASSERT_TRUE(buses().waitForInhibitors(held())) << failure();
  clickIcon();
  ASSERT_TRUE(tokens().waitFor(2)) << failure();
  EXPECT_TRUE(buses().waitForInhibitors([](const auto& list) { return list.empty(); }))
      << failure();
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

  clickIcon(true);
  ASSERT_TRUE(tokens().waitFor(1)) << failure();
  // "Prevent Sleep", then past the separator and the header the first entry of the section.
  desktop().keys({KEY_DOWN, KEY_DOWN, KEY_ENTER});
  ASSERT_TRUE(viewer.waitForActivations(1)) << failure();
  const auto& call = viewer.activations()[0];
  EXPECT_EQ(call.strings.count("activation-token"), 1U);
  EXPECT_EQ(call.strings.at("activation-token"), tokens().tokens[0]);
  EXPECT_EQ(call.strings.at("desktop-startup-id"), tokens().tokens[0]);
  blocker->closeStdin();
}

}  // namespace
}  // namespace tarnwick
