// SPDX-License-Identifier: GPL-3.0-or-later

// Stands in for GDM, the display manager a GNOME session comes from, on a test's system bus: it
// owns org.gnome.DisplayManager and serves what org.gnome.DisplayManager.Manager.xml beside it
// describes. GNOME Shell asks it for its version at start and, finding a GDM, has a screen
// shield (org.gnome.ScreenSaver, the lock screen), which gsd-power waits for to blank the
// screen; without one GNOME never blanks. The shell then registers its session, which this
// takes and forgets. Prints "ready" once the name is its own; ends on SIGTERM.

#include <systemd/sd-bus.h>

#include "platform/tests/stand_ins/stand_in.hpp"

namespace {

constexpr const char* kName = "org.gnome.DisplayManager";
constexpr const char* kPath = "/org/gnome/DisplayManager/Manager";
constexpr const char* kInterface = "org.gnome.DisplayManager.Manager";
// The release of Debian 12's gdm3; the shell wants 3.5.91 at least.
constexpr const char* kVersion = "43.0";

struct Manager {
  sd_bus* bus = nullptr;
};

int onRegisterSession(sd_bus_message* m, void*, sd_bus_error*) {
  if (int r = sd_bus_message_skip(m, "a{sv}"); r < 0) return r;
  return sd_bus_reply_method_return(m, "");
}

int onVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
              sd_bus_error*) {
  return sd_bus_message_append(reply, "s", kVersion);
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterSession", "a{sv}", "", onRegisterSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Version", "s", onVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST), SD_BUS_VTABLE_END};

}  // namespace

int main() {
  Manager manager;
  return tarnwick::stand_in::serve(kName, kPath, kVtable, manager, nullptr,
                                   tarnwick::stand_in::Bus::system, kInterface);
}
