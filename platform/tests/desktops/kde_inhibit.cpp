// SPDX-License-Identifier: GPL-3.0-or-later

// Another application for the KDE end-to-end tests: takes one inhibition through a door of the
// session bus, as a film player or a backup tool would, and holds it until its standard input
// closes.
//
//   kde-inhibit screensaver|power APPLICATION REASON
//
// screensaver: org.freedesktop.ScreenSaver.Inhibit (keeps the display on);
// power: org.freedesktop.PowerManagement.Inhibit.Inhibit (keeps the system from suspending).
// Prints "ready COOKIE" once the service has answered, then releases the inhibition with
// UnInhibit when standard input reaches its end, and exits 0. Leaving the bus without that (a
// kill) ends the inhibition too, on the service's side.

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/bus/sd_bus.hpp"

namespace {

struct Door {
  const char* service;
  const char* path;
  const char* interface;
};

constexpr Door kScreenSaver{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                            "org.freedesktop.ScreenSaver"};
constexpr Door kPower{"org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit",
                      "org.freedesktop.PowerManagement.Inhibit"};

int fail(const char* what, const sd_bus_error& error, int r) {
  (void)std::fprintf(stderr, "kde-inhibit: %s: %s\n", what,
                     error.message != nullptr ? error.message : std::strerror(-r));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using tarnwick::sd::BusError;
  using tarnwick::sd::Message;
  if (argc != 4 ||
      (std::string_view(argv[1]) != "screensaver" && std::string_view(argv[1]) != "power")) {
    (void)std::fprintf(stderr, "usage: kde-inhibit screensaver|power APPLICATION REASON\n");
    return 2;
  }
  const Door& door = std::string_view(argv[1]) == "screensaver" ? kScreenSaver : kPower;
  sd_bus* raw = nullptr;
  if (const int r = sd_bus_open_user(&raw); r < 0) return fail("session bus", BusError{}, r);
  const tarnwick::sd::Bus bus(raw);

  BusError error;
  sd_bus_message* reply = nullptr;
  if (const int r = sd_bus_call_method(bus.get(), door.service, door.path, door.interface,
                                       "Inhibit", &error, &reply, "ss", argv[2], argv[3]);
      r < 0) {
    return fail("Inhibit", error, r);
  }
  const Message answer(reply);
  std::uint32_t cookie = 0;
  if (const int r = sd_bus_message_read_basic(reply, 'u', &cookie); r < 0) {
    return fail("Inhibit's answer", error, r);
  }
  (void)std::printf("ready %u\n", cookie);
  (void)std::fflush(stdout);

  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  BusError released;
  if (const int r = sd_bus_call_method(bus.get(), door.service, door.path, door.interface,
                                       "UnInhibit", &released, nullptr, "u", cookie);
      r < 0) {
    return fail("UnInhibit", released, r);
  }
  return 0;
}
