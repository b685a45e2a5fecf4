// SPDX-License-Identifier: GPL-3.0-or-later

// The power supply as the real upowerd tells it of a simulated battery and mains, on a private
// system bus; and, for values upowerd never sends, a peer of the test's own in its place.

#include "platform/power/upower_supply.hpp"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/bus/system_bus.hpp"
#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/command_line.hpp"
#include "platform/tests/support/program_in_tray.hpp"
#include "platform/tests/support/session_bus_test.hpp"
#include "platform/tests/support/simulated_power.hpp"

namespace tarnwick {
namespace {

using testing::SimulatedBattery;
using testing::SimulatedPowerSupply;
using State = PowerSupply::State;

constexpr auto kDeadline = std::chrono::seconds(10);

std::string describe(const State& state) {
  return std::string(state.onBattery ? "on battery" : "not on battery") +
         (state.percentage ? ", " + std::to_string(*state.percentage) + "%" : ", no battery");
}

// The program's watcher on the private system bus, and the states its onChange saw.
class PowerSupplyTest : public testing::OnPrivateBuses {
 protected:
  void SetUp() override {
    if (auto reason = SimulatedPowerSupply::unavailableReason()) GTEST_SKIP() << *reason;
    OnPrivateBuses::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bus_.emplace(loop_.get());
    supply_.emplace(*bus_);
  }
  void TearDown() override {
    supply_.reset();
    bus_.reset();
  }

  void start() {
    supply_->start([this] { seen_.push_back(supply_->state()); });
  }
  // True once an onChange has come with `expected` as the state.
  bool waitFor(const State& expected) {
    const bool came = testing::runLoopUntil(
        loop_.get(), [&] { return !seen_.empty() && seen_.back() == expected; }, kDeadline);
    if (!came) {
      ADD_FAILURE() << "waited for " << describe(expected) << ", the state is "
                    << describe(supply_->state());
    }
    return came;
  }

  std::optional<SystemBus> bus_;
  std::optional<UPowerSupply> supply_;
  std::vector<State> seen_;
};

class WithUPower : public PowerSupplyTest {
 protected:
  void SetUp() override {
    PowerSupplyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    simulated_.emplace(POWER_SUPPLY_TESTBED);
  }
  void TearDown() override {
    PowerSupplyTest::TearDown();
    simulated_.reset();
  }
  SimulatedPowerSupply& power() { return *simulated_; }

  std::optional<SimulatedPowerSupply> simulated_;
};

TEST_F(WithUPower, FollowsTheBatteryAsItDischargesAndAsMainsIsPluggedIn) {
  power().setMains(false);
  power().setBattery(SimulatedBattery{false, 80});
  power().startUPower(*buses_);
  start();
  ASSERT_TRUE(waitFor(State{true, 80.0}));

  power().setBattery(SimulatedBattery{false, 50});
  ASSERT_TRUE(waitFor(State{true, 50.0}));

  power().setMains(true);
  power().setBattery(SimulatedBattery{true, 50});
  ASSERT_TRUE(waitFor(State{false, 50.0}));

  // Stopped, it knows nothing; started again, it follows again.
  supply_->stop();
  EXPECT_EQ(supply_->state(), State{});
  power().setMains(false);
  power().setBattery(SimulatedBattery{false, 40});
  start();
  ASSERT_TRUE(waitFor(State{true, 40.0}));
}

// Without a battery the charge is none, never the 0 % that UPower's display device then holds.
TEST_F(WithUPower, KnowsNoChargeWithoutABattery) {
  power().setMains(true);
  power().setBattery(SimulatedBattery{true, 90});
  power().startUPower(*buses_);
  start();
  ASSERT_TRUE(waitFor(State{false, 90.0}));

  power().removeBattery();
  ASSERT_TRUE(waitFor(State{false, std::nullopt}));
}

TEST_F(WithUPower, FollowsUPowerStartingLateGoingAndComingBack) {
  power().setMains(false);
  power().setBattery(SimulatedBattery{false, 70});
  start();
  EXPECT_EQ(supply_->state(), State{});

  power().startUPower(*buses_);
  ASSERT_TRUE(waitFor(State{true, 70.0}));

  // Gone, nothing is known: not on battery, no charge.
  power().stopUPower();
  ASSERT_TRUE(waitFor(State{false, std::nullopt}));

  power().setBattery(SimulatedBattery{false, 60});
  power().startUPower(*buses_);
  ASSERT_TRUE(waitFor(State{true, 60.0}));
}

// A peer in UPower's place that says what it is told to: GetAll of either object as set, and
// PropertiesChanged of any value of any type.
class UPowerStandIn {
 public:
  UPowerStandIn(const std::string& address, sd_event* loop) : bus_(testing::connectBus(address)) {
    testing::checkBus(sd_bus_add_object_vtable(bus_.get(), nullptr, "/org/freedesktop/UPower",
                                               "org.freedesktop.UPower", kDaemon, &values_),
                      "serving UPower");
    testing::checkBus(sd_bus_add_object_vtable(bus_.get(), nullptr,
                                               "/org/freedesktop/UPower/devices/DisplayDevice",
                                               "org.freedesktop.UPower.Device", kDevice, &values_),
                      "serving the display device");
    testing::checkBus(sd_bus_request_name(bus_.get(), "org.freedesktop.UPower", 0),
                      "owning org.freedesktop.UPower");
    testing::checkBus(sd_bus_attach_event(bus_.get(), loop, 0), "attaching the stand-in");
  }
  ~UPowerStandIn() { sd_bus_detach_event(bus_.get()); }

  // Sends a PropertiesChanged from `from` (this peer's connection unless given) of the display
  // device (or the daemon) with one property whose value `append` appends as `type`.
  void changed(const char* name, const char* type,
               const std::function<int(sd_bus_message*)>& append, bool ofTheDaemon = false,
               sd_bus* from = nullptr) {
    sd_bus* bus = from != nullptr ? from : bus_.get();
    sd_bus_message* raw = nullptr;
    testing::checkBus(
        sd_bus_message_new_signal(bus, &raw,
                                  ofTheDaemon ? "/org/freedesktop/UPower"
                                              : "/org/freedesktop/UPower/devices/DisplayDevice",
                                  "org.freedesktop.DBus.Properties", "PropertiesChanged"),
        "PropertiesChanged");
    sd::Message m(raw);
    testing::checkBus(
        sd_bus_message_append(
            m.get(), "s", ofTheDaemon ? "org.freedesktop.UPower" : "org.freedesktop.UPower.Device"),
        "interface");
    testing::checkBus(sd_bus_message_open_container(m.get(), 'a', "{sv}"), "a{sv}");
    testing::checkBus(sd_bus_message_open_container(m.get(), 'e', "sv"), "{sv}");
    testing::checkBus(sd_bus_message_append(m.get(), "s", name), "name");
    testing::checkBus(sd_bus_message_open_container(m.get(), 'v', type), "v");
    testing::checkBus(append(m.get()), "value");
    testing::checkBus(sd_bus_message_close_container(m.get()), "v");
    testing::checkBus(sd_bus_message_close_container(m.get()), "{sv}");
    testing::checkBus(sd_bus_message_close_container(m.get()), "a{sv}");
    testing::checkBus(sd_bus_message_append(m.get(), "as", 0), "invalidated");
    testing::checkBus(sd_bus_send(bus, m.get(), nullptr), "sending PropertiesChanged");
    testing::checkBus(sd_bus_flush(bus), "flushing");
  }

 private:
  // What GetAll answers; sd-bus reads a 'b' from an int.
  struct Values {
    int onBattery = 1;
    double percentage = 42.0;
    int present = 1;
    std::uint32_t type = 2;  // a battery
  };

  static constexpr sd_bus_vtable kDaemon[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("OnBattery", "b", nullptr, offsetof(Values, onBattery),
                      SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_VTABLE_END};
  static constexpr sd_bus_vtable kDevice[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Percentage", "d", nullptr, offsetof(Values, percentage),
                      SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_PROPERTY("IsPresent", "b", nullptr, offsetof(Values, present),
                      SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_PROPERTY("Type", "u", nullptr, offsetof(Values, type),
                      SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_VTABLE_END};

  Values values_;
  sd::Bus bus_;
};

class WithAStandIn : public PowerSupplyTest {
 protected:
  void SetUp() override {
    PowerSupplyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    standIn_.emplace(buses_->systemBusAddress(), loop_.get());
  }
  void TearDown() override {
    PowerSupplyTest::TearDown();
    standIn_.reset();
  }
  std::optional<UPowerStandIn> standIn_;
};

// A property as a peer may send it, and what the state is then.
struct OddValue {
  const char* what;
  const char* name;
  const char* type;
  std::function<int(sd_bus_message*)> append;
  State then;
  bool ofTheDaemon = false;
};

TEST_F(WithAStandIn, TakesAValueOutOfRangeOrOfAnotherTypeForNone) {
  const auto real = [](double value) {
    return [value](sd_bus_message* m) { return sd_bus_message_append(m, "d", value); };
  };
  const auto text = [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "full"); };
  const std::vector<OddValue> odd = {
      {"not a number", "Percentage", "d", real(std::nan("")), State{true, std::nullopt}},
      {"below 0", "Percentage", "d", real(-1.0), State{true, std::nullopt}},
      {"above 100", "Percentage", "d", real(100.5), State{true, std::nullopt}},
      {"infinite", "Percentage", "d", real(HUGE_VAL), State{true, std::nullopt}},
      {"a text", "Percentage", "s", text, State{true, std::nullopt}},
      {"no battery present", "IsPresent", "b",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "b", 0); },
       State{true, std::nullopt}},
      {"mains' kind", "Type", "u",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "u", 1U); },
       State{true, std::nullopt}},
      {"a kind as a text", "Type", "s", text, State{true, std::nullopt}},
      {"on battery as a text", "OnBattery", "s", text, State{false, 42.0}, true},
  };
  start();
  ASSERT_TRUE(waitFor(State{true, 42.0}));
  for (const OddValue& value : odd) {
    SCOPED_TRACE(value.what);
    // From a known state, so that each value's own change is seen.
    standIn_->changed("Percentage", "d", real(42.0));
    standIn_->changed("IsPresent", "b",
                      [](sd_bus_message* m) { return sd_bus_message_append(m, "b", 1); });
    standIn_->changed("Type", "u",
                      [](sd_bus_message* m) { return sd_bus_message_append(m, "u", 2U); });
    standIn_->changed(
        "OnBattery", "b", [](sd_bus_message* m) { return sd_bus_message_append(m, "b", 1); }, true);
    ASSERT_TRUE(waitFor(State{true, 42.0}));
    standIn_->changed(value.name, value.type, value.append, value.ofTheDaemon);
    EXPECT_TRUE(waitFor(value.then));
  }
}

// Only UPower's owner speaks for it: a PropertiesChanged from anyone else is not believed.
TEST_F(WithAStandIn, BelievesOnlyUPowersOwner) {
  start();
  ASSERT_TRUE(waitFor(State{true, 42.0}));
  auto stranger = testing::connectBus(buses_->systemBusAddress());
  standIn_->changed(
      "Percentage", "d", [](sd_bus_message* m) { return sd_bus_message_append(m, "d", 10.0); },
      false, stranger.get());
  // The bus daemon has passed the stranger's signal on once it answers the stranger's next call:
  // what the owner sends after it comes after it.
  sd::BusError error;
  sd_bus_message* reply = nullptr;
  ASSERT_GE(sd_bus_call_method(stranger.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetId", &error, &reply, ""),
            0);
  sd_bus_message_unref(reply);
  standIn_->changed("Percentage", "d",
                    [](sd_bus_message* m) { return sd_bus_message_append(m, "d", 20.0); });
  ASSERT_TRUE(waitFor(State{true, 20.0}));
  EXPECT_EQ(seen_, (std::vector<State>{State{true, 42.0}, State{true, 20.0}}));
}

// The program itself with a battery floor, on the real logind and upowerd: paused on battery
// below the floor (the lock let go, the tooltip and --status saying why), on again with mains.
class TheProgramOnBattery : public testing::ProgramInATray<testing::PrivateBuses> {
 protected:
  void SetUp() override {
    if (auto reason = SimulatedPowerSupply::unavailableReason()) GTEST_SKIP() << *reason;
    ProgramInATray::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    power_.emplace(POWER_SUPPLY_TESTBED);
  }
  SimulatedPowerSupply& power() { return *power_; }

 private:
  std::optional<SimulatedPowerSupply> power_;
};

TEST_F(TheProgramOnBattery, PausesBelowTheFloorAndGoesOnWithMains) {
  using testing::runCommandLine;
  // upowerd keeps a delay lock of its own: only the program's count.
  const auto pid = static_cast<std::uint32_t>(tarnwick().pid());
  const auto held = [pid](const std::vector<testing::Inhibitor>& list) {
    return std::count_if(list.begin(), list.end(), [pid](const testing::Inhibitor& lock) {
             return lock.pid == pid && lock.what == "sleep";
           }) == 1;
  };
  const auto none = [pid](const std::vector<testing::Inhibitor>& list) {
    return std::none_of(list.begin(), list.end(),
                        [pid](const testing::Inhibitor& lock) { return lock.pid == pid; });
  };
  power().setBattery(SimulatedBattery{false, 50});
  power().startUPower(buses());
  ASSERT_EQ(runCommandLine({"--battery-floor", "20"}).status, 0);
  ASSERT_EQ(runCommandLine({"--on"}).status, 0);
  ASSERT_TRUE(buses().waitForInhibitors(held));

  power().setBattery(SimulatedBattery{false, 12});
  ASSERT_TRUE(buses().waitForInhibitors(none));
  EXPECT_NE(host().itemProperty("ToolTip").find("Paused: battery at 12 %"), std::string::npos);
  EXPECT_EQ(host().itemProperty("IconName"), "pill");
  const testing::CommandRun status = runCommandLine({"--status"});
  EXPECT_EQ(status.status, 3);
  EXPECT_EQ(status.out,
            "Tarnwick is paused: battery at 12 %, below the floor of 20 %\n"
            "Automatic: paused on battery below 20 %\n");

  power().setMains(true);
  power().setBattery(SimulatedBattery{true, 13});
  EXPECT_TRUE(buses().waitForInhibitors(held));
  // Off, a low battery changes nothing.
  ASSERT_EQ(runCommandLine({"--off"}).status, 0);
  power().setMains(false);
  power().setBattery(SimulatedBattery{false, 11});
  EXPECT_EQ(runCommandLine({"--status"}).out,
            "Tarnwick is off\nAutomatic: paused on battery below 20 %\n");
}

}  // namespace
}  // namespace tarnwick
