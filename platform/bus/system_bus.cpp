// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/bus/system_bus.hpp"

namespace tarnwick {

// Reuses the connection while it is open, else drops it and opens another, which is kept only once
// attached to any loop given, so a call after a failure tries again.
Result<sd_bus*> SystemBus::get() {
  if (bus_ && sd_bus_is_open(bus_.get()) > 0) return bus_.get();
  bus_.reset();
  auto opened = sd::openBus(sd::BusKind::system);
  if (!opened) return opened.error();
  if (loop_ != nullptr) {
    if (int r = sd_bus_attach_event(opened->get(), loop_, SD_EVENT_PRIORITY_NORMAL); r < 0) {
      return errnoError(r, "attaching the system bus to the main loop");
    }
  }
  bus_ = std::move(*opened);
  return bus_.get();
}

}  // namespace tarnwick
