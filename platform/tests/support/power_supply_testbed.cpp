// SPDX-License-Identifier: GPL-3.0-or-later

// A umockdev testbed with a power supply in it, run with umockdev's library preloaded (which its
// uevents need: each is made from the device as libudev reads it in the testbed). It says
// "testbed DIR" once the testbed is made, then takes one command a line on standard input and
// says "done" when it has done it:
//   mains 0|1                 plugs mains (AC) out or in; it is there, unplugged, from the start
//   battery 0|1 PERCENT       the battery (BAT0) discharging or charging, at PERCENT of its full
//                             energy; the first adds it
//   remove                    takes the battery out
// A change is what the kernel does when the supply changes: the attributes, then the uevent.
// It ends at the end of its input.

#include <umockdev.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

namespace {

constexpr long kFullEnergy = 60000000;        // µWh
constexpr const char* kVoltage = "12000000";  // µV

struct Testbed {
  UMockdevTestbed* bed = umockdev_testbed_new();
  std::string mains;  // the devices' sysfs paths, once added
  std::string battery;
  Testbed() = default;
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;
  ~Testbed() { g_object_unref(bed); }

  static std::string taken(gchar* path) {
    std::string kept = path != nullptr ? path : "";
    g_free(path);
    return kept;
  }

  void setMains(bool online) {
    const char* value = online ? "1" : "0";
    if (mains.empty()) {
      mains = taken(umockdev_testbed_add_device(bed, "power_supply", "AC", nullptr, "type", "Mains",
                                                "online", value, nullptr, nullptr));
      return;
    }
    umockdev_testbed_set_attribute(bed, mains.c_str(), "online", value);
    umockdev_testbed_uevent(bed, mains.c_str(), "change");
  }

  void setBattery(bool charging, int percent) {
    const char* status = charging ? "Charging" : "Discharging";
    const std::string capacity = std::to_string(percent);
    const std::string energy = std::to_string(kFullEnergy * percent / 100);
    const std::string full = std::to_string(kFullEnergy);
    if (battery.empty()) {
      battery = taken(umockdev_testbed_add_device(
          bed, "power_supply", "BAT0", nullptr, "type", "Battery", "present", "1", "status", status,
          "capacity", capacity.c_str(), "energy_full", full.c_str(), "energy_full_design",
          full.c_str(), "energy_now", energy.c_str(), "voltage_now", kVoltage, nullptr, nullptr));
      return;
    }
    umockdev_testbed_set_attribute(bed, battery.c_str(), "status", status);
    umockdev_testbed_set_attribute(bed, battery.c_str(), "capacity", capacity.c_str());
    umockdev_testbed_set_attribute(bed, battery.c_str(), "energy_now", energy.c_str());
    umockdev_testbed_uevent(bed, battery.c_str(), "change");
  }

  void removeBattery() {
    if (battery.empty()) return;
    umockdev_testbed_uevent(bed, battery.c_str(), "remove");
    umockdev_testbed_remove_device(bed, battery.c_str());
    battery.clear();
  }
};

}  // namespace

int main() {
  Testbed testbed;
  testbed.setMains(false);
  std::cout << "testbed " << Testbed::taken(umockdev_testbed_get_root_dir(testbed.bed))
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    int first = 0;
    int second = 0;
    if (command == "mains" && words >> first) {
      testbed.setMains(first != 0);
    } else if (command == "battery" && words >> first >> second) {
      testbed.setBattery(first != 0, second);
    } else if (command == "remove") {
      testbed.removeBattery();
    } else {
      std::cerr << "power-supply-testbed: what is \"" << line << "\"?\n";
      return 2;
    }
    std::cout << "done" << std::endl;
  }
  return 0;
}
