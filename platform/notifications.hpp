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

#include "platform/sd_bus.hpp"
#include "platform/update_check.hpp"

namespace tarnwick {

class UpdateNotifier {
 public:
  using Fallback = std::function<void(const std::string& line)>;
  // Opens an https address; by default the desktop portal's OpenURI, else xdg-open (run
  // directly, never through a shell).
  using Opener = std::function<void(const std::string& address)>;
  static constexpr std::chrono::microseconds kTimeout = std::chrono::seconds(5);

  // `bus` may be null (no session bus): then everything goes to `fallback`. It must outlive
  // this object and be served by the caller's loop.
  UpdateNotifier(sd_bus* bus, Fallback fallback, Opener opener = {});
  UpdateNotifier(const UpdateNotifier&) = delete;
  UpdateNotifier& operator=(const UpdateNotifier&) = delete;

  void show(const UpdateCheckOutcome& outcome);

  // Opens `address` as the default opener does: only https addresses.
  static void openWithDesktop(sd_bus* bus, const std::string& address);

 private:
  struct Pending {
    UpdateNotifier* owner = nullptr;
    UpdateCheckOutcome outcome;
    sd::Slot call;
  };

  static int onShown(sd_bus_message* reply, void* userdata, sd_bus_error* error);
  static int onAction(sd_bus_message* m, void* userdata, sd_bus_error* error);

  sd_bus* bus_;
  Fallback fallback_;
  Opener opener_;
  std::optional<sd::NameOwnerWatch> service_;
  sd::Slot actions_;
  std::map<std::uint32_t, std::string> pages_;  // notification id → the page its action opens
  std::list<Pending> pending_;
};

}  // namespace tarnwick
