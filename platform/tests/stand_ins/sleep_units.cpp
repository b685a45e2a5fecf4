// SPDX-License-Identifier: GPL-3.0-or-later

// A stand-in for the service manager on the private system bus, for what logind asks it about
// the sleep units. logind answers CanSuspend (and CanHibernate...) with "yes" only when the
// service manager says the sleep unit is loaded; without one on the private bus it answers
// with an error, and a desktop's power manager then never asks to suspend, on idle or when told
// to. Here every unit is loaded, and a job to start one ends at once as done, as if the machine
// had slept and woken: logind answers a request it let through its inhibitor check as done, and
// nothing is ever put to sleep. (Failing the job would do as well for logind, but then Xfce's
// power manager tries its own helper program instead.)
//
// Owns org.freedesktop.systemd1 on the bus DBUS_SYSTEM_BUS_ADDRESS names, prints "ready" once
// it does, and serves until SIGTERM.
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/bus/sd_bus.hpp"

namespace {

constexpr const char* kName = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";

constexpr const char* kManager = "org.freedesktop.systemd1.Manager";

// Every call under the service manager's path: a unit's LoadState is "loaded"; StartUnit makes a
// job that is done at once (JobRemoved follows its reply); Subscribe, which logind calls to hear
// of jobs, succeeds; anything else is refused.
int onCall(sd_bus_message* m, void*, sd_bus_error*) {
  static std::uint32_t lastJob = 0;
  std::uint8_t type = 0;
  if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
  if (sd_bus_message_is_method_call(m, kManager, "Subscribe") > 0) {
    return sd_bus_reply_method_return(m, "");
  }
  if (sd_bus_message_is_method_call(m, kManager, "StartUnit") > 0) {
    const char* unit = nullptr;
    const char* mode = nullptr;
    if (int r = sd_bus_message_read(m, "ss", &unit, &mode); r < 0) return r;
    const std::uint32_t id = ++lastJob;
    const std::string job = std::string(kPath) + "/job/" + std::to_string(id);
    if (int r = sd_bus_reply_method_return(m, "o", job.c_str()); r < 0) return r;
    return sd_bus_emit_signal(sd_bus_message_get_bus(m), kPath, kManager, "JobRemoved", "uoss", id,
                              job.c_str(), unit, "done");
  }
  if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get") > 0) {
    const char* interface = nullptr;
    const char* property = nullptr;
    if (sd_bus_message_read(m, "ss", &interface, &property) >= 0 &&
        std::string_view(interface) == "org.freedesktop.systemd1.Unit" &&
        std::string_view(property) == "LoadState") {
      return sd_bus_reply_method_return(m, "v", "s", "loaded");
    }
  }
  return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_NOT_SUPPORTED,
                                    "the tests' service manager starts nothing: %s",
                                    sd_bus_message_get_member(m));
}

}  // namespace

int main() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) {
    (void)std::fprintf(stderr, "no system bus\n");
    return 1;
  }
  const tarnwick::sd::Bus owned(bus);
  sd_event* event = nullptr;
  if (sd_event_default(&event) < 0) return 1;
  const tarnwick::sd::Event loop(event);
  if (sd_bus_attach_event(bus, event, 0) < 0) return 1;
  // The manager's object and every unit's below it.
  sd_bus_slot* fallback = nullptr;
  if (sd_bus_add_fallback(bus, &fallback, kPath, onCall, nullptr) < 0 ||
      sd_bus_request_name(bus, kName, 0) < 0) {
    (void)std::fprintf(stderr, "cannot serve %s\n", kName);
    return 1;
  }
  const tarnwick::sd::Slot fallbackSlot(fallback);
  (void)std::printf("ready\n");
  (void)std::fflush(stdout);
  return sd_event_loop(event) < 0 ? 1 : 0;
}
