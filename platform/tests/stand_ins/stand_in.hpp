// SPDX-License-Identifier: GPL-3.0-or-later

// What the stand-ins for desktop services share: serving one object under one well-known name on
// the session bus (or the system bus) until they are ended.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdio>

#include "platform/bus/sd_bus.hpp"

namespace tarnwick::stand_in {

// Serves `vtable` at `path` (interface `interface`, by default `name`) under the well-known
// `name` on the session bus (or the system bus, for a system service), with `state` as the
// handlers' userdata and `state.bus` set to the connection first, and calls `onClientGone` (if
// any) with every NameOwnerChanged. Prints "ready" once the name is its own; returns the exit
// status when the loop ends (SIGTERM ends the process before that).
enum class Bus { session, system };

template <typename State>
int serve(const char* name, const char* path, const sd_bus_vtable* vtable, State& state,
          sd_bus_message_handler_t onClientGone, Bus on = Bus::session,
          const char* interface = nullptr) {
  sd_bus* bus = nullptr;
  if ((on == Bus::system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus)) < 0) {
    (void)std::fprintf(stderr, on == Bus::system ? "no system bus\n" : "no session bus\n");
    return 1;
  }
  const sd::Bus owned(bus);
  state.bus = bus;
  sd_event* event = nullptr;
  if (sd_event_default(&event) < 0) return 1;
  const sd::Event loop(event);
  if (sd_bus_attach_event(bus, event, 0) < 0) return 1;
  sd_bus_slot* object = nullptr;
  sd_bus_slot* match = nullptr;
  if (sd_bus_add_object_vtable(bus, &object, path, interface != nullptr ? interface : name, vtable,
                               &state) < 0 ||
      (onClientGone != nullptr &&
       sd_bus_match_signal(bus, &match, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameOwnerChanged", onClientGone, &state) < 0) ||
      sd_bus_request_name(bus, name, 0) < 0) {
    (void)std::fprintf(stderr, "cannot serve %s\n", name);
    return 1;
  }
  const sd::Slot objectSlot(object);
  const sd::Slot matchSlot(match);
  (void)std::printf("ready\n");
  (void)std::fflush(stdout);
  return sd_event_loop(event) < 0 ? 1 : 0;
}

}  // namespace tarnwick::stand_in
