// SPDX-License-Identifier: GPL-3.0-or-later

// A computer's power supply as the kernel shows it in sysfs, simulated with umockdev: mains (AC)
// and a battery (BAT0), devices of class power_supply in a umockdev testbed that a program of the
// tests' keeps (power-supply-testbed), and the real upowerd on the private system bus reading
// them through umockdev's preloaded library. A change is what the kernel does when the supply
// changes: the attributes first, then the uevent that upowerd listens for.
#pragma once

#include <optional>
#include <string>

#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/subprocess.hpp"

namespace tarnwick::testing {

// A battery of 60 Wh at 12 V, as its driver tells of it.
struct SimulatedBattery {
  bool charging = false;
  int percent = 80;  // of its full energy now
};

class SimulatedPowerSupply {
 public:
  // Empty when it can run here; otherwise why not (umockdev's preloaded library or upowerd
  // missing, or what PrivateBuses needs).
  static std::optional<std::string> unavailableReason();

  // A testbed with mains in it, unplugged, kept by `testbedProgram` (power-supply-testbed).
  // Throws std::runtime_error when it does not start.
  explicit SimulatedPowerSupply(const std::string& testbedProgram);
  ~SimulatedPowerSupply();
  SimulatedPowerSupply(const SimulatedPowerSupply&) = delete;
  SimulatedPowerSupply& operator=(const SimulatedPowerSupply&) = delete;

  // Plugs mains in or out.
  void setMains(bool online);
  // Adds the battery, or changes the one there.
  void setBattery(const SimulatedBattery& battery);
  // Takes the battery out.
  void removeBattery();

  // Starts upowerd on the system bus of `buses`, reading this testbed, its log in the buses'
  // folder, and returns once it owns org.freedesktop.UPower. Throws std::runtime_error with its
  // log if it does not.
  void startUPower(PrivateBuses& buses);
  // Stops it (SIGTERM): its name goes from the bus.
  void stopUPower();

 private:
  // Has the testbed do `command` (see power_supply_testbed.cpp), and returns once it has.
  void tell(const std::string& command);

  Subprocess testbed_;
  std::string root_;  // the testbed's folder
  std::string log_;
  std::optional<Subprocess> upower_;
};

}  // namespace tarnwick::testing
