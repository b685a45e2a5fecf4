// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// Desktop notifications (org.freedesktop.Notifications) for what the update check found, with an
// action that opens a new release's page through the desktop's URL handler. Without a
// notification service, the same sentence goes to the fallback (standard error).

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bus/sd_bus.hpp"
#include "platform/updates/update_check.hpp"
#include "shell/ports.hpp"

namespace tarnwick {

class UpdateNotifier {
 public:
  // Where a sentence goes that cannot be shown as a notification, and what cannot be opened.
  using Fallback = std::function<void(const std::string& line)>;
  // Opens an https address; by default the desktop portal's OpenURI, else xdg-open (run
  // directly, never through a shell).
  using Opener = std::function<void(const std::string& address)>;
  static constexpr std::chrono::microseconds kTimeout = std::chrono::seconds(5);

  // `bus` may be null (no session bus): then everything goes to `fallback`. It must outlive
  // this object and be served by the caller's loop. Calls still out when this object goes are
  // cancelled.
  UpdateNotifier(sd_bus* bus, Fallback fallback, Opener opener = {});
  UpdateNotifier(const UpdateNotifier&) = delete;
  UpdateNotifier& operator=(const UpdateNotifier&) = delete;

  void show(const UpdateCheckOutcome& outcome);
  // A notification of its own, without an action; nothing goes to the fallback, as whoever
  // asks for it has said it already.
  void message(const std::string& summary, const std::string& body);

  // Opens `address` as the default opener does: only https addresses. When neither the portal
  // nor xdg-open can, the fallback says so.
  void openWithDesktop(const std::string& address);

 private:
  struct Pending {
    UpdateCheckOutcome outcome;
    bool fallBack = true;
    sd::Slot call;
  };

  void send(const UpdateCheckOutcome& outcome, bool fallBack);
  void shown(std::list<Pending>::iterator pending, Result<sd::Message> reply);
  void runOpener(const std::string& address);

  static int onAction(sd_bus_message* m, void* userdata, sd_bus_error* error);

  sd_bus* bus_;
  Fallback fallback_;
  Opener opener_;
  std::optional<sd::NameOwnerWatch> service_;
  sd::Slot actions_;
  std::map<std::uint32_t, std::string> pages_;  // notification id → the page its action opens
  std::list<Pending> pending_;                  // the Notify calls still out
  std::list<sd::Slot> openings_;                // the OpenURI calls still out
};

// The shell's notifier: notifications through an UpdateNotifier.
class DesktopNotifier final : public Notifier {
 public:
  explicit DesktopNotifier(UpdateNotifier& notifications) : notifications_(notifications) {}
  void notify(std::string_view summary, std::string_view body) override {
    notifications_.message(std::string(summary), std::string(body));
  }

 private:
  UpdateNotifier& notifications_;
};

}  // namespace tarnwick
