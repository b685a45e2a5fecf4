// SPDX-License-Identifier: GPL-3.0-or-later

// The program on desktops that keep their own inhibitions, beside logind's lock: each with its
// real service where Debian can run it here, or else with a stand-in of the project's that speaks
// the published interface (platform/tests/stand_ins), on the private session bus, with the real
// systemd-logind.

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/bus/sd_bus.hpp"
#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/desktop_checks.hpp"
#include "platform/tests/support/menu_labels.hpp"
#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/session_probe.hpp"
#include "platform/tests/support/tray_host.hpp"
#include "platform/tests/support/xfce_power_manager.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::PrivateBuses;
using testing::SessionProbe;
using testing::Subprocess;
using testing::TrayHost;
using testing::XfcePowerManager;

class TheProgramOnGnome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = PrivateBuses::unavailableReason()) GTEST_SKIP() << *reason;
    buses_.emplace();
    config_ = buses_->directory() + "/config";
    host_.emplace(buses_->sessionBusAddress());
    probe_.emplace(buses_->sessionBusAddress());
    reader_ = testing::connectBus(buses_->sessionBusAddress(), 5s);
  }

  void startGnome() {
    gnome_ = std::make_unique<Subprocess>(std::vector<std::string>{GNOME_SESSION_STAND_IN});
    std::string line;
    ASSERT_TRUE(gnome_->waitForStdoutLine(line, 10s)) << gnome_->stderrText();
    ASSERT_EQ(line, "ready");
  }

  void startTarnwick(const std::string& mode, bool enabled = true) {
    std::filesystem::create_directories(config_ + "/tarnwick");
    std::ofstream(config_ + "/tarnwick/tarnwick.conf")
        << "[Tarnwick]\nenabled=" << (enabled ? "true" : "false") << "\nmode=" << mode << "\n";
    // One application the desktop entries know.
    const std::string data = buses_->directory() + "/data";
    std::filesystem::create_directories(data + "/applications");
    std::ofstream(data + "/applications/org.example.Player.desktop")
        << "[Desktop Entry]\nType=Application\nName=Player\nIcon=player-icon\n"
           "DBusActivatable=true\n";
    tarnwick_ = std::make_unique<Subprocess>(std::vector<std::string>{TARNWICK_BINARY},
                                             Subprocess::Env{{"XDG_CONFIG_HOME", config_},
                                                             {"XDG_DATA_HOME", data},
                                                             {"XDG_DATA_DIRS", data},
                                                             {"LANG", "C.UTF-8"}});
    ASSERT_TRUE(host_->waitForItem()) << tarnwick_->stderrText();
  }

  // The labels of the open menu, top level, joined by '|'.
  std::string labels() {
    return testing::menuLabels(reader_.get(), host_->itemService(), host_->itemProperty("Menu"));
  }

  // Waits for the open menu's next layout; its labels.
  std::string nextLayout(int& seen) {
    EXPECT_TRUE(host_->waitForSignals("LayoutUpdated", ++seen)) << tarnwick_->stderrText();
    return labels();
  }

  bool gnomeInhibits(std::uint32_t actions) {
    return probe_->waitFor([&] { return probe_->gnomeInhibitedActions() == actions; });
  }

  bool logindHolds(const std::string& what) {
    return testing::logindHolds(*buses_, tarnwick_->pid(), what);
  }

  std::optional<PrivateBuses> buses_;
  std::string config_;
  std::optional<TrayHost> host_;
  std::optional<SessionProbe> probe_;
  sd::Bus reader_;
  std::unique_ptr<Subprocess> gnome_;
  std::unique_ptr<Subprocess> tarnwick_;
};

TEST_F(TheProgramOnGnome, KeepsTheSessionFromGoingIdleWhilePreventingDisplaySleep) {
  startGnome();
  startTarnwick("Prevent Display Sleep");
  EXPECT_TRUE(gnomeInhibits(8)) << tarnwick_->stderrText();
  EXPECT_TRUE(logindHolds("idle"));

  host_->activate();  // off
  EXPECT_TRUE(gnomeInhibits(0));
  EXPECT_TRUE(logindHolds(""));
  host_->activate();  // on again
  EXPECT_TRUE(gnomeInhibits(8));
  EXPECT_TRUE(logindHolds("idle"));
}

TEST_F(TheProgramOnGnome, KeepsTheSessionFromSuspendingWhilePreventingIdleSleep) {
  startGnome();
  startTarnwick("Prevent Idle Sleep");
  EXPECT_TRUE(gnomeInhibits(4)) << tarnwick_->stderrText();
  EXPECT_TRUE(logindHolds("sleep"));
}

TEST_F(TheProgramOnGnome, InhibitsWithASessionManagerThatStartsLater) {
  startTarnwick("Prevent Display Sleep");
  EXPECT_TRUE(logindHolds("idle"));
  startGnome();
  EXPECT_TRUE(gnomeInhibits(8)) << tarnwick_->stderrText();
}

TEST_F(TheProgramOnGnome, ListsAnotherApplicationsInhibitionLiveButNeverItsOwn) {
  startGnome();
  startTarnwick("Prevent Display Sleep");
  ASSERT_TRUE(gnomeInhibits(8));
  host_->aboutToShow();
  int seen = host_->signalCount("LayoutUpdated");
  EXPECT_EQ(labels().find("|Tarnwick|"), std::string::npos) << labels();

  // gnome-session's own lock in logind stands for the inhibitions in its list.
  testing::HeldInhibitor proxy("sleep", "user", "user session inhibited", "block");
  auto player = sd::openBus(sd::BusKind::session);
  ASSERT_TRUE(player);
  sd::BusError error;
  sd_bus_message* raw = nullptr;
  ASSERT_GE(
      sd_bus_call_method(player->get(), "org.gnome.SessionManager", "/org/gnome/SessionManager",
                         "org.gnome.SessionManager", "Inhibit", &error, &raw, "susu",
                         "org.example.Player", 0U, "Playing a film", 8U),
      0);
  const sd::Message reply(raw);
  std::uint32_t cookie = 0;
  ASSERT_GE(sd_bus_message_read(raw, "u", &cookie), 0);
  const std::string shown = nextLayout(seen);
  EXPECT_NE(shown.find("Also Preventing Display Sleep|Player|"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("user|"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("|Tarnwick|"), std::string::npos) << shown;
  const TrayHost::Node menu = host_->layout();
  const TrayHost::Node* item = testing::findLabel(menu, "Player");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->property("icon-name"), "player-icon");

  ASSERT_GE(
      sd_bus_call_method(player->get(), "org.gnome.SessionManager", "/org/gnome/SessionManager",
                         "org.gnome.SessionManager", "Uninhibit", &error, nullptr, "u", cookie),
      0);
  EXPECT_EQ(nextLayout(seen).find("Player|"), std::string::npos);
}

// PowerDevil's stand-in, for the KDE Plasma releases after 6.3 (ActiveInhibitions), whose power
// daemon goes by logind's locks already. Plasma 5.27 and 6.3 are tested as they are, in the real
// desktop (kde_desktop_test.cpp).
using TheProgramOnKde = TheProgramOnGnome;

TEST_F(TheProgramOnKde, ListsItsInhibitionsLiveAndLogindsMirroredOnce) {
  auto agent = std::make_unique<Subprocess>(std::vector<std::string>{POWERDEVIL_STAND_IN});
  std::string line;
  ASSERT_TRUE(agent->waitForStdoutLine(line, 10s)) << agent->stderrText();
  startTarnwick("Prevent Display Sleep", false);
  host_->aboutToShow();
  int seen = host_->signalCount("LayoutUpdated");

  // PowerDevil lists logind's locks too: a lock held in both is listed once.
  testing::HeldInhibitor backup("sleep", "Backup", "Copying files", "block");
  auto client = sd::openBus(sd::BusKind::session);
  ASSERT_TRUE(client);
  sd::BusError error;
  const auto add = [&](std::uint32_t types, const char* who, const char* why) {
    sd_bus_message* raw = nullptr;
    EXPECT_GE(sd_bus_call_method(client->get(), "org.kde.Solid.PowerManagement.PolicyAgent",
                                 "/org/kde/Solid/PowerManagement/PolicyAgent",
                                 "org.kde.Solid.PowerManagement.PolicyAgent", "AddInhibition",
                                 &error, &raw, "uss", types, who, why),
              0);
    sd_bus_message_unref(raw);
  };
  add(1, "Backup", "Copying files");
  add(4, "Presenter", "Showing slides");
  std::string shown = nextLayout(seen);
  for (int i = 0; i < 3 && shown.find("Presenter|") == std::string::npos; ++i) {
    shown = nextLayout(seen);  // the lock and the inhibitions may come in separate refreshes
  }
  EXPECT_NE(shown.find("Other Apps Preventing Display Sleep|Presenter|"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("Other Apps Preventing System Sleep|Backup|---"), std::string::npos)
      << shown;

  client->reset();  // leaving the bus ends its inhibitions
  shown = nextLayout(seen);
  EXPECT_EQ(shown.find("Presenter|"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Backup|"), std::string::npos) << shown;
}

// The real xfce4-power-manager, from Debian, under an Xvfb of the test's own.
class TheProgramOnXfce : public TheProgramOnGnome {
 protected:
  void SetUp() override {
    TheProgramOnGnome::SetUp();
    if (IsSkipped()) return;
    if (!testing::findExecutable("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    if (auto reason = XfcePowerManager::unavailableReason()) GTEST_SKIP() << *reason;
    display_ = std::make_unique<Subprocess>(std::vector<std::string>{
        "Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"});
    std::string number;
    ASSERT_TRUE(display_->waitForStdoutLine(number, 10s)) << display_->stderrText();
    power_.emplace(*buses_, ":" + number);
    ASSERT_TRUE(power_->waitForItsName()) << "xfce4-power-manager did not start";
  }

  // What Xfce's power manager says of its inhibitions: whether there is one, and by whom.
  std::optional<std::pair<bool, std::vector<std::string>>> xfceInhibitions() {
    return probe_->xfceInhibitions();
  }

  static constexpr const char* kAborted =
      "xfce4-power-manager aborted, as it does now and then on a screen without DPMS";

  // Expects the power manager to list `wanted` within the probe's deadline; skips the test when
  // the power manager aborted on its own meanwhile.
  void expectXfceInhibitions(const std::pair<bool, std::vector<std::string>>& wanted) {
    if (probe_->waitFor([&] { return xfceInhibitions() == wanted; })) return;
    if (power_->aborted()) GTEST_SKIP() << kAborted;
    const auto held = xfceInhibitions();
    std::string text = !held         ? "the power manager does not answer"
                       : held->first ? "inhibited by:"
                                     : "not inhibited; listed:";
    for (const auto& name : held ? held->second : std::vector<std::string>{}) text += " " + name;
    ADD_FAILURE() << text << "\n" << tarnwick_->stderrText();
  }

  std::unique_ptr<Subprocess> display_;
  std::optional<XfcePowerManager> power_;
};

TEST_F(TheProgramOnXfce, InhibitsWithThePowerManagerInEitherMode) {
  startTarnwick("Prevent Display Sleep");
  expectXfceInhibitions({true, {"Tarnwick"}});
  if (IsSkipped()) return;
  EXPECT_TRUE(logindHolds("idle"));
  host_->aboutToShow();  // its own inhibition is not another program's
  EXPECT_EQ(labels().find("|Tarnwick|"), std::string::npos) << labels();

  host_->activate();  // off
  expectXfceInhibitions({false, {}});
  if (IsSkipped()) return;
  EXPECT_TRUE(logindHolds(""));

  // The other mode, through the menu.
  host_->aboutToShow();
  const auto menu = host_->layout();
  const TrayHost::Node* idle = testing::findLabel(menu, "Prevent Idle Sleep");
  ASSERT_NE(idle, nullptr);
  host_->click(idle->id);
  host_->activate();  // on
  expectXfceInhibitions({true, {"Tarnwick"}});
  if (IsSkipped()) return;
  EXPECT_TRUE(logindHolds("sleep"));
}

TEST_F(TheProgramOnXfce, ListsAnotherApplicationsInhibitionFromTheNextOpening) {
  startTarnwick("Prevent Display Sleep", false);
  host_->aboutToShow();
  int seen = host_->signalCount("LayoutUpdated");
  testing::PowerManagementInhibition player(buses_->sessionBusAddress(), "Video Player",
                                            "Playing a film");
  ASSERT_TRUE(player.held()) << player.refusal();
  // Xfce's power manager does not say that its list changed: the opening menu reads it again,
  // and the open menu follows.
  host_->aboutToShow();
  const std::string shown = nextLayout(seen);
  const bool listed =
      shown.find("Other Apps Preventing Display Sleep|Video Player|") != std::string::npos;
  if (!listed && power_->aborted()) GTEST_SKIP() << kAborted;
  EXPECT_TRUE(listed) << shown;
  player.leave();  // leaving the bus ends its inhibition
  host_->aboutToShow();
  EXPECT_EQ(nextLayout(seen).find("Video Player|"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
