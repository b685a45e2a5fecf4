// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// Whether the session has a tray that shows status items: a StatusNotifierWatcher on the session
// bus that says a host (the tray that draws the items) has registered with it. GNOME as it comes
// has no watcher at all; a watcher without a host shows nothing either.

#include <systemd/sd-bus.h>

#include <functional>
#include <optional>

#include "platform/bus/sd_bus.hpp"
#include "shell/ports.hpp"

namespace tarnwick {

class TrayWatch final : public TrayPresence {
 public:
  // Starts following the watcher without waiting; `bus` outlives the watch and is served by the
  // caller's loop.
  explicit TrayWatch(sd_bus* bus);
  TrayWatch(const TrayWatch&) = delete;
  TrayWatch& operator=(const TrayWatch&) = delete;

  // Whether the watch could be set up: without it, it may never see a tray.
  [[nodiscard]] const Status& started() const { return started_; }

  // A watcher that cannot say whether it has a host counts as showing the items: it was started
  // for a tray.
  [[nodiscard]] bool trayShown() const override { return shown_; }
  void subscribe(std::function<void()> onChange) override { onChange_ = std::move(onChange); }

 private:
  void watcherChanged(const std::string& owner);
  void readHost();
  void setShown(bool shown);
  static int onHostsChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);

  sd_bus* bus_;
  Status started_ = Ok{};
  bool shown_ = false;
  std::function<void()> onChange_;
  std::optional<sd::NameOwnerWatch> watcher_;
  sd::Slot hostRegistered_;
  sd::Slot hostUnregistered_;
  sd::Slot reading_;  // the pending read of IsStatusNotifierHostRegistered, if any
};

}  // namespace tarnwick
