// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// The computer's power supply as UPower tells it on the system bus: whether it runs on its
// battery (the daemon's OnBattery) and the battery's charge (the Percentage of UPower's display
// device, the one battery that stands for all of them).

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/bus/sd_bus.hpp"
#include "platform/bus/system_bus.hpp"
#include "shell/ports.hpp"

namespace tarnwick {

// Follows UPower from start() to stop(): its PropertiesChanged and its name's owner, nothing
// before, nothing polled. Without UPower (not installed, not started yet, gone) the computer
// counts as on mains with no battery known; so does any value of another type than UPower's or
// out of range. Use from the loop's thread; calls still out when it stops or goes are cancelled.
class UPowerSupply final : public PowerSupply {
 public:
  explicit UPowerSupply(BusConnection& bus) : bus_(bus) {}
  UPowerSupply(const UPowerSupply&) = delete;
  UPowerSupply& operator=(const UPowerSupply&) = delete;

  // `onChange` runs on the loop each time state() has changed. Without a system bus it watches
  // nothing.
  void start(std::function<void()> onChange) override;
  void stop() override;
  [[nodiscard]] State state() const override { return state_; }

 private:
  // What UPower said, as it said it; state() is made of it.
  struct DisplayDevice {
    std::optional<double> percentage;
    bool present = false;
    std::uint32_t type = 0;  // UPower's kind of device
  };
  struct Said {
    bool onBattery = false;
    DisplayDevice device;
  };

  void upowerChanged(const std::string& owner);
  void readDaemon();
  void readDisplayDevice();
  void publish();
  static int onDaemonChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onDisplayDeviceChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);

  BusConnection& bus_;
  sd_bus* watched_ = nullptr;  // the connection of the watch, while there is one
  std::function<void()> onChange_;
  Said said_;
  State state_;
  sd::Slot daemonMatch_;
  sd::Slot deviceMatch_;
  std::optional<sd::NameOwnerWatch> upower_;
  sd::Slot daemonRead_;  // the pending GetAll, if any, of each object
  sd::Slot deviceRead_;
};

}  // namespace tarnwick
