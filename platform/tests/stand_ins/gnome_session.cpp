// SPDX-License-Identifier: GPL-3.0-or-later

// Stands in for gnome-session on a test's session bus: it owns org.gnome.SessionManager and
// serves what org.gnome.SessionManager.xml and org.gnome.SessionManager.Inhibitor.xml beside it
// describe, as gnome-session does. An inhibition ends with Uninhibit or when the client that took
// it leaves the bus. Prints "ready" on standard output once the name is its own; ends on SIGTERM.

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "platform/bus/sd_bus.hpp"
#include "platform/tests/stand_ins/stand_in.hpp"

namespace {

// Keeps one record per granted inhibition in a map keyed by cookie, and publishes each as a bus
// object of its own. Inhibit adds a record; Uninhibit and the loss of a client's bus name both end
// in Session::remove. The combined actions are not stored but worked out from the records, and
// adding and removing compare them before and after to decide whether to announce a change. The
// main object's handlers get the one Session as userdata, while an inhibitor object's handlers get
// their own record.
constexpr const char* kName = "org.gnome.SessionManager";
constexpr const char* kPath = "/org/gnome/SessionManager";
constexpr const char* kInhibitorInterface = "org.gnome.SessionManager.Inhibitor";

// The record's address is the userdata of its bus object, so it must stay where it is while object
// is set. Being declared last, object is destroyed before the strings its handlers read.
struct Inhibitor {
  std::string path;
  std::string appId;
  std::string reason;
  std::string caller;
  std::uint32_t flags = 0;
  tarnwick::sd::Slot object;
};

struct Session {
  // main leaves this null, and the handlers register objects and emit signals through it, so it
  // must be set before the first of them runs.
  sd_bus* bus = nullptr;
  // A std::map leaves its elements in place as others come and go, which the bus objects pointing
  // at them depend on.
  std::map<std::uint32_t, Inhibitor> inhibitors;
  std::uint32_t nextCookie = 1;

  // Worked out anew each time because inhibitors can share bits: with flags 4 and 12 the result is
  // 12, and it stays 12 when the 4 goes.
  [[nodiscard]] std::uint32_t inhibitedActions() const {
    std::uint32_t actions = 0;
    for (const auto& [cookie, inhibitor] : inhibitors) actions |= inhibitor.flags;
    return actions;
  }

  void remove(std::map<std::uint32_t, Inhibitor>::iterator it) {
    const std::uint32_t before = inhibitedActions();
    // Copied because the erase destroys the record, and the signal still needs its path.
    const std::string path = it->second.path;
    // Erased before anything is announced, so a property read or change signal already shows the
    // state without it.
    inhibitors.erase(it);
    (void)sd_bus_emit_signal(bus, kPath, kName, "InhibitorRemoved", "o", path.c_str());
    if (inhibitedActions() != before) {
      (void)sd_bus_emit_properties_changed(bus, kPath, kName, "InhibitedActions", nullptr);
    }
  }
};

Inhibitor& inhibitorOf(void* userdata) { return *static_cast<Inhibitor*>(userdata); }

// One table serves the objects of all inhibitors; the userdata given at registration tells them
// apart.
const sd_bus_vtable kInhibitorVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD(
        "GetAppId", "", "s",
        [](sd_bus_message* m, void* userdata, sd_bus_error*) {
          return sd_bus_reply_method_return(m, "s", inhibitorOf(userdata).appId.c_str());
        },
        SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD(
        "GetClientId", "", "o",
        [](sd_bus_message* m, void*, sd_bus_error*) {
          // Clients are not modelled as objects, so this is a fixed, valid path.
          return sd_bus_reply_method_return(m, "o", "/");
        },
        SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD(
        "GetReason", "", "s",
        [](sd_bus_message* m, void* userdata, sd_bus_error*) {
          return sd_bus_reply_method_return(m, "s", inhibitorOf(userdata).reason.c_str());
        },
        SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD(
        "GetFlags", "", "u",
        [](sd_bus_message* m, void* userdata, sd_bus_error*) {
          return sd_bus_reply_method_return(m, "u", inhibitorOf(userdata).flags);
        },
        SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD(
        "GetToplevelXid", "", "u",
        [](sd_bus_message* m, void*, sd_bus_error*) {
          return sd_bus_reply_method_return(m, "u", std::uint32_t{0});
        },
        SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

int onInhibit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* session = static_cast<Session*>(userdata);
  const char* appId = nullptr;
  std::uint32_t xid = 0;
  const char* reason = nullptr;
  std::uint32_t flags = 0;
  if (int r = sd_bus_message_read(m, "susu", &appId, &xid, &reason, &flags); r < 0) return r;
  // Without flags the inhibition would add nothing to the combined actions, so it is refused
  // before a cookie is used up.
  if (flags == 0) {
    return sd_bus_error_set(error, "org.gnome.SessionManager.GeneralError", "no flags");
  }
  const std::uint32_t before = session->inhibitedActions();
  const std::uint32_t cookie = session->nextCookie++;
  // Created inside the map first and filled there, so the address registered below is its final
  // one.
  Inhibitor& inhibitor = session->inhibitors[cookie];
  inhibitor.path = std::string(kPath) + "/Inhibitor" + std::to_string(cookie);
  inhibitor.appId = appId;
  inhibitor.reason = reason;
  // The sender is the connection's unique bus name, the key by which onNameOwnerChanged finds a
  // departed client's inhibitors.
  inhibitor.caller = sd_bus_message_get_sender(m);
  inhibitor.flags = flags;
  sd_bus_slot* slot = nullptr;
  if (int r = sd_bus_add_object_vtable(session->bus, &slot, inhibitor.path.c_str(),
                                       kInhibitorInterface, kInhibitorVtable, &inhibitor);
      r < 0) {
    return r;
  }
  inhibitor.object.reset(slot);
  // The cookie is sent ahead of the signals, so the caller knows it before it hears
  // InhibitorAdded.
  if (int r = sd_bus_reply_method_return(m, "u", cookie); r < 0) return r;
  (void)sd_bus_emit_signal(session->bus, kPath, kName, "InhibitorAdded", "o",
                           inhibitor.path.c_str());
  if (session->inhibitedActions() != before) {
    (void)sd_bus_emit_properties_changed(session->bus, kPath, kName, "InhibitedActions", nullptr);
  }
  return 1;
}

int onUninhibit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* session = static_cast<Session*>(userdata);
  std::uint32_t cookie = 0;
  if (int r = sd_bus_message_read(m, "u", &cookie); r < 0) return r;
  const auto it = session->inhibitors.find(cookie);
  // A removed cookie is no longer in the map, so a second Uninhibit with it ends here as an error.
  if (it == session->inhibitors.end()) {
    return sd_bus_error_set(error, "org.gnome.SessionManager.GeneralError",
                            "Unable to uninhibit: Invalid cookie");
  }
  if (int r = sd_bus_reply_method_return(m, ""); r < 0) return r;
  session->remove(it);
  return 1;
}

int onIsInhibited(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* session = static_cast<Session*>(userdata);
  std::uint32_t flags = 0;
  if (int r = sd_bus_message_read(m, "u", &flags); r < 0) return r;
  // True when at least one asked bit is inhibited: with 4 inhibited, asking for 12 gives true and
  // asking for 8 gives false.
  return sd_bus_reply_method_return(m, "b", (session->inhibitedActions() & flags) != 0);
}

int onGetInhibitors(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* session = static_cast<Session*>(userdata);
  sd_bus_message* raw = nullptr;
  if (int r = sd_bus_message_new_method_return(m, &raw); r < 0) return r;
  // Takes over the reference at once, so the early returns below free the half-built reply.
  const tarnwick::sd::Message reply(raw);
  if (int r = sd_bus_message_open_container(raw, 'a', "o"); r < 0) return r;
  for (const auto& [cookie, inhibitor] : session->inhibitors) {
    if (int r = sd_bus_message_append_basic(raw, 'o', inhibitor.path.c_str()); r < 0) return r;
  }
  if (int r = sd_bus_message_close_container(raw); r < 0) return r;
  // With no bus given, the reply goes out on the connection it was made for. An empty map yields
  // an empty array.
  return sd_bus_send(nullptr, raw, nullptr);
}

int onInhibitedActions(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                       void* userdata, sd_bus_error*) {
  return sd_bus_message_append(reply, "u", static_cast<Session*>(userdata)->inhibitedActions());
}

// InhibitedActions is declared as emitting changes, so the change signal carries the new value,
// fetched through its getter.
const sd_bus_vtable kSessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "susu", "u", onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Uninhibit", "u", "", onUninhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("IsInhibited", "u", "b", onIsInhibited, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetInhibitors", "", "ao", onGetInhibitors, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("InhibitorAdded", "o", 0),
    SD_BUS_SIGNAL("InhibitorRemoved", "o", 0),
    SD_BUS_PROPERTY("InhibitedActions", "u", onInhibitedActions, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END};

// A client that leaves the bus takes its inhibitions with it.
int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* session = static_cast<Session*>(userdata);
  const char* name = nullptr;
  const char* before = nullptr;
  const char* after = nullptr;
  // A new owner means the name was taken or handed on, not lost. Losing a well-known name passes
  // this check but matches no caller, since those are unique names.
  if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || *after != '\0') return 0;
  for (auto it = session->inhibitors.begin(); it != session->inhibitors.end();) {
    // Taken before remove erases the current element, which invalidates only that element's
    // iterator. The loop goes on after a match because a client may hold several.
    auto next = std::next(it);
    if (it->second.caller == name) session->remove(it);
    it = next;
  }
  return 0;
}

}  // namespace

int main() {
  // Lives on main's stack until serve returns, since the handlers work on it through a pointer.
  Session session;
  return tarnwick::stand_in::serve(kName, kPath, kSessionVtable, session, onNameOwnerChanged);
}
