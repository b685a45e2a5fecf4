// Stands in for systemd's service manager on a test's private system bus, as far as logind asks
// it about sleep: it owns org.freedesktop.systemd1, says every unit is loaded (LoadState, which
// logind reads before it answers CanSuspend yes and before it suspends), and ends every job it is
// asked to start at once as done (StartUnit, then JobRemoved), as if the machine had slept and
// woken. Nothing is put to sleep. Without it logind answers CanSuspend with an error there, and
// a desktop that asks first (mate-session's shutdown dialog) offers no Suspend at all. Prints
// "ready" once the name is its own; ends on SIGTERM.

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/bus/sd_bus.hpp"

namespace {

constexpr const char* kName = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";

struct Manager {
  sd_bus* bus = nullptr;
  std::uint32_t nextJob = 1;
};

int onStartUnit(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* manager = static_cast<Manager*>(userdata);
  const char* unit = nullptr;
  const char* mode = nullptr;
  if (int r = sd_bus_message_read(m, "ss", &unit, &mode); r < 0) return r;
  const std::uint32_t id = manager->nextJob++;
  const std::string job = std::string(kPath) + "/job/" + std::to_string(id);
  if (int r = sd_bus_reply_method_return(m, "o", job.c_str()); r < 0) return r;
  (void)sd_bus_emit_signal(manager->bus, kPath, kManager, "JobRemoved", "uoss", id, job.c_str(),
                           unit, "done");
  return 1;
}

int onSubscribe(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "");
}

int loaded(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
           sd_bus_error*) {
  return sd_bus_message_append(reply, "s", "loaded");
}

int inactive(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
             sd_bus_error*) {
  return sd_bus_message_append(reply, "s", "inactive");
}

// Every path under /org/freedesktop/systemd1/unit is a unit.
int anyUnit(sd_bus*, const char*, const char*, void* userdata, void** found, sd_bus_error*) {
  *found = userdata;
  return 1;
}

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("StartUnit", "ss", "o", onStartUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Subscribe", "", "", onSubscribe, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("JobRemoved", "uoss", 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kUnitVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LoadState", "s", loaded, 0, 0),
    SD_BUS_PROPERTY("ActiveState", "s", inactive, 0, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) {
    (void)std::fprintf(stderr, "no system bus\n");
    return 1;
  }
  const tarnwick::sd::Bus owned(bus);
  Manager manager;
  manager.bus = bus;
  sd_event* event = nullptr;
  if (sd_event_default(&event) < 0) return 1;
  const tarnwick::sd::Event loop(event);
  if (sd_bus_attach_event(bus, event, 0) < 0) return 1;
  sd_bus_slot* object = nullptr;
  sd_bus_slot* units = nullptr;
  if (sd_bus_add_object_vtable(bus, &object, kPath, kManager, kManagerVtable, &manager) < 0 ||
      sd_bus_add_fallback_vtable(bus, &units, "/org/freedesktop/systemd1/unit",
                                 "org.freedesktop.systemd1.Unit", kUnitVtable, anyUnit,
                                 &manager) < 0 ||
      sd_bus_request_name(bus, kName, 0) < 0) {
    (void)std::fprintf(stderr, "cannot serve %s\n", kName);
    return 1;
  }
  const tarnwick::sd::Slot objectSlot(object);
  const tarnwick::sd::Slot unitSlot(units);
  (void)std::printf("ready\n");
  (void)std::fflush(stdout);
  return sd_event_loop(event) < 0 ? 1 : 0;
}
