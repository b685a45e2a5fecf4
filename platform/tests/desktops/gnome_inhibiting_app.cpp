// SPDX-License-Identifier: GPL-3.0-or-later

// An application that keeps the session awake the way GNOME applications do: it asks
// org.gnome.SessionManager.Inhibit(APP_ID, 0, REASON, FLAGS) on the session bus and holds the
// inhibition while it runs. Prints "inhibited COOKIE" once gnome-session has answered. At the end
// of its standard input it gives the inhibition back with Uninhibit, prints "uninhibited" and
// ends. Killed, it leaves the bus, which ends the inhibition as well.
//
// Usage: gnome-inhibiting-app APP_ID REASON FLAGS

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/bus/sd_bus.hpp"

namespace {

constexpr const char* kName = "org.gnome.SessionManager";
constexpr const char* kPath = "/org/gnome/SessionManager";
constexpr std::uint64_t kTimeout = 10'000'000;

int fail(const char* what, int r, const sd_bus_error& error) {
  (void)std::fprintf(stderr, "gnome-inhibiting-app: %s: %s\n", what,
                     error.message != nullptr ? error.message : std::strerror(-r));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    (void)std::fprintf(stderr, "usage: gnome-inhibiting-app APP_ID REASON FLAGS\n");
    return 2;
  }
  const std::uint32_t flags = static_cast<std::uint32_t>(std::stoul(argv[3]));
  sd_bus* raw = nullptr;
  if (const int r = sd_bus_open_user(&raw); r < 0) {
    (void)std::fprintf(stderr, "gnome-inhibiting-app: no session bus: %s\n", std::strerror(-r));
    return 1;
  }
  const tarnwick::sd::Bus bus(raw);
  (void)sd_bus_set_method_call_timeout(raw, kTimeout);

  tarnwick::sd::BusError error;
  sd_bus_message* answer = nullptr;
  int r = sd_bus_call_method(raw, kName, kPath, kName, "Inhibit", &error, &answer, "susu", argv[1],
                             std::uint32_t{0}, argv[2], flags);
  if (r < 0) return fail("Inhibit", r, error);
  const tarnwick::sd::Message reply(answer);
  std::uint32_t cookie = 0;
  if (r = sd_bus_message_read(answer, "u", &cookie); r < 0)
    return fail("Inhibit's answer", r, error);
  std::cout << "inhibited " << cookie << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  r = sd_bus_call_method(raw, kName, kPath, kName, "Uninhibit", &error, nullptr, "u", cookie);
  if (r < 0) return fail("Uninhibit", r, error);
  std::cout << "uninhibited" << std::endl;
  return 0;
}
