// The program on desktops that keep their own inhibitions, beside logind's lock: each with its
// real service where Debian can run it here, or else with a stand-in of the project's that speaks
// the published interface (platform/tests/stand_ins), on the private session bus, with the real
// systemd-logind.

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/sd_bus.hpp"
#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/tray_host.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::Inhibitor;
using testing::PrivateBuses;
using testing::Subprocess;
using testing::TrayHost;
using Inhibitors = std::vector<Inhibitor>;

// Reads a service's state on the session bus, waiting for its PropertiesChanged in between.
class SessionProbe {
 public:
  explicit SessionProbe(const std::string& address) {
    sd_bus* raw = nullptr;
    EXPECT_GE(sd_bus_new(&raw), 0);
    bus_.reset(raw);
    EXPECT_GE(sd_bus_set_address(raw, address.c_str()), 0);
    EXPECT_GE(sd_bus_set_bus_client(raw, 1), 0);
    EXPECT_GE(sd_bus_start(raw), 0);
    sd_bus_slot* slot = nullptr;
    EXPECT_GE(sd_bus_match_signal(raw, &slot, nullptr, nullptr, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged", nullptr, nullptr),
              0);
    match_.reset(slot);
  }

  // GNOME's InhibitedActions; nullopt while the session manager does not answer.
  std::optional<std::uint32_t> gnomeInhibitedActions() {
    sd::BusError error;
    std::uint32_t actions = 0;
    if (sd_bus_get_property_trivial(bus_.get(), "org.gnome.SessionManager",
                                    "/org/gnome/SessionManager", "org.gnome.SessionManager",
                                    "InhibitedActions", &error, 'u', &actions) < 0) {
      return std::nullopt;
    }
    return actions;
  }

  // True once `done` holds, checked now and after every message that comes; false after ten
  // seconds.
  bool waitFor(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= 0s) return false;
      while (sd_bus_process(bus_.get(), nullptr) > 0) {
      }
      (void)sd_bus_wait(bus_.get(),
                        std::chrono::duration_cast<std::chrono::microseconds>(left).count());
    }
    return true;
  }

 private:
  sd::Bus bus_;
  sd::Slot match_;
};

class TheProgramOnGnome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = PrivateBuses::unavailableReason()) GTEST_SKIP() << *reason;
    buses_.emplace();
    config_ = buses_->directory() + "/config";
    host_.emplace(buses_->sessionBusAddress());
    probe_.emplace(buses_->sessionBusAddress());
  }

  void startGnome() {
    gnome_ = std::make_unique<Subprocess>(std::vector<std::string>{GNOME_SESSION_STAND_IN});
    std::string line;
    ASSERT_TRUE(gnome_->waitForStdoutLine(line, 10s)) << gnome_->stderrText();
    ASSERT_EQ(line, "ready");
  }

  void startTarnwick(const std::string& mode) {
    std::filesystem::create_directories(config_ + "/tarnwick");
    std::ofstream(config_ + "/tarnwick/tarnwick.conf")
        << "[Tarnwick]\nenabled=true\nmode=" << mode << "\n";
    tarnwick_ = std::make_unique<Subprocess>(
        std::vector<std::string>{TARNWICK_BINARY},
        Subprocess::Env{{"XDG_CONFIG_HOME", config_}, {"LANG", "C.UTF-8"}});
    ASSERT_TRUE(host_->waitForItem()) << tarnwick_->stderrText();
  }

  bool gnomeInhibits(std::uint32_t actions) {
    return probe_->waitFor([&] { return probe_->gnomeInhibitedActions() == actions; });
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

  std::optional<PrivateBuses> buses_;
  std::string config_;
  std::optional<TrayHost> host_;
  std::optional<SessionProbe> probe_;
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

}  // namespace
}  // namespace tarnwick
