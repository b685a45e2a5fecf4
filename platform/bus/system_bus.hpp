// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

#include "engine/error.hpp"
#include "platform/bus/sd_bus.hpp"

namespace tarnwick {

// A bus connection for the calls the program makes.
class BusConnection {
 public:
  virtual ~BusConnection() = default;
  virtual Result<sd_bus*> get() = 0;
};

// The system bus, connected on first use and connected again after it went away (a bus daemon
// restart), attached to the main loop.
class SystemBus final : public BusConnection {
 public:
  explicit SystemBus(sd_event* loop) : loop_(loop) {}
  Result<sd_bus*> get() override;

 private:
  sd_event* loop_;
  sd::Bus bus_;
};

}  // namespace tarnwick
