// SPDX-License-Identifier: GPL-3.0-or-later

// Stands in for KDE's PowerDevil of the releases after Plasma 6.3 on a test's session bus: it
// owns org.kde.Solid.PowerManagement.PolicyAgent and serves what
// org.kde.Solid.PowerManagement.PolicyAgent.xml beside it describes (ActiveInhibitions, which
// Plasma 5.27 and 6.3 do not have). An inhibition ends with
// ReleaseInhibition or when the client that took it leaves the bus. It does not mirror logind's
// locks, as PowerDevil does. Prints "ready" once the name is its own; ends on SIGTERM.

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "platform/bus/sd_bus.hpp"
#include "platform/tests/stand_ins/stand_in.hpp"

namespace {

// Keeps a table of inhibitions, keyed by the cookie each client gets back, and serves it over
// D-Bus. Calls come in through kVtable with the one Agent as userdata: adding and releasing change
// the map first and then announce the change, while the query and the property getter only read
// it. A separate handler drops the entries of clients that left the bus. Everything runs on the
// event loop inside serve, so the map needs no lock, and serve sets the agent's bus before a
// handler can use it.
constexpr const char* kName = "org.kde.Solid.PowerManagement.PolicyAgent";
constexpr const char* kPath = "/org/kde/Solid/PowerManagement/PolicyAgent";
// These are bits of one mask, so a client that passes 5 asks for both.
constexpr std::uint32_t kInterruptSession = 1;
constexpr std::uint32_t kChangeScreenSettings = 4;

struct Inhibition {
  std::uint32_t types = 0;
  std::string who;
  std::string why;
  // The sender's unique bus name, by which onNameOwnerChanged finds the entries of a client that
  // left.
  std::string caller;
};

struct Agent {
  sd_bus* bus = nullptr;
  std::map<std::uint32_t, Inhibition> inhibitions;
  std::uint32_t nextCookie = 1;

  // Call this after the map has changed: the property is marked as emitting its new value, so
  // sd-bus calls onActive while it builds PropertiesChanged. The signal's numbers are array
  // lengths: 1 and 0 for an entry added, 0 and 1 for one removed.
  void changed(const Inhibition& inhibition, bool added) const {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_signal(bus, &raw, kPath, kName, "InhibitionsChanged") < 0) return;
    const tarnwick::sd::Message signal(raw);
    if (added) {
      (void)sd_bus_message_append(raw, "a{ss}as", 1, inhibition.who.c_str(), inhibition.why.c_str(),
                                  0);
    } else {
      (void)sd_bus_message_append(raw, "a{ss}as", 0, 1, inhibition.who.c_str());
    }
    (void)sd_bus_send(bus, raw, nullptr);
    (void)sd_bus_emit_properties_changed(bus, kPath, kName, "ActiveInhibitions", nullptr);
  }
};

int onAdd(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* agent = static_cast<Agent*>(userdata);
  Inhibition inhibition;
  const char* who = nullptr;
  const char* why = nullptr;
  if (int r = sd_bus_message_read(m, "uss", &inhibition.types, &who, &why); r < 0) return r;
  // The strings read belong to the message, so they are copied to outlast the call.
  inhibition.who = who;
  inhibition.why = why;
  inhibition.caller = sd_bus_message_get_sender(m);
  const std::uint32_t cookie = agent->nextCookie++;
  const Inhibition& stored = agent->inhibitions[cookie] = inhibition;
  // The reply goes out before the signals, so the caller has its cookie before it hears of the
  // change.
  if (int r = sd_bus_reply_method_return(m, "u", cookie); r < 0) return r;
  agent->changed(stored, true);
  return 1;
}

int onRelease(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* agent = static_cast<Agent*>(userdata);
  std::uint32_t cookie = 0;
  if (int r = sd_bus_message_read(m, "u", &cookie); r < 0) return r;
  // An unknown cookie gets the same empty reply as a known one, but nothing is announced for it.
  if (int r = sd_bus_reply_method_return(m, ""); r < 0) return r;
  const auto it = agent->inhibitions.find(cookie);
  if (it == agent->inhibitions.end()) return 1;
  // Copied, because the signal needs the name after the entry is erased.
  const Inhibition gone = it->second;
  agent->inhibitions.erase(it);
  agent->changed(gone, false);
  return 1;
}

int onHas(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* agent = static_cast<Agent*>(userdata);
  std::uint32_t types = 0;
  if (int r = sd_bus_message_read(m, "u", &types); r < 0) return r;
  bool has = false;
  // One shared bit is enough: a stored 5 matches a query for 4, and a query for 0 matches nothing.
  for (const auto& [cookie, inhibition] : agent->inhibitions)
    has |= (inhibition.types & types) != 0;
  return sd_bus_reply_method_return(m, "b", has);
}

int onActive(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
             sd_bus_error*) {
  auto* agent = static_cast<Agent*>(userdata);
  if (int r = sd_bus_message_open_container(reply, 'a', "(ssssu)"); r < 0) return r;
  for (const auto& [cookie, inhibition] : agent->inhibitions) {
    std::string what;
    // 1 gives "sleep", 4 gives "idle" and 5 gives "sleep:idle"; an entry with neither bit is still
    // listed, with an empty string.
    if ((inhibition.types & kInterruptSession) != 0) what = "sleep";
    if ((inhibition.types & kChangeScreenSettings) != 0) what += what.empty() ? "idle" : ":idle";
    if (int r = sd_bus_message_append(reply, "(ssssu)", what.c_str(), inhibition.who.c_str(),
                                      inhibition.why.c_str(), "block", std::uint32_t{3});
        r < 0) {
      return r;
    }
  }
  return sd_bus_message_close_container(reply);
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("AddInhibition", "uss", "u", onAdd, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ReleaseInhibition", "u", "", onRelease, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("HasInhibition", "u", "b", onHas, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("InhibitionsChanged", "a{ss}as", 0),
    SD_BUS_PROPERTY("ActiveInhibitions", "a(ssssu)", onActive, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END};

// A client that leaves the bus takes its inhibitions with it.
int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* agent = static_cast<Agent*>(userdata);
  const char* name = nullptr;
  const char* before = nullptr;
  const char* after = nullptr;
  // An empty new owner means the name is gone from the bus; a name that was gained or handed over
  // is ignored.
  if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || *after != '\0') return 0;
  for (auto it = agent->inhibitions.begin(); it != agent->inhibitions.end();) {
    if (it->second.caller != name) {
      ++it;
      continue;
    }
    const Inhibition gone = it->second;
    // Erasing returns the next entry, so one pass removes all that the client held, with one
    // announcement for each.
    it = agent->inhibitions.erase(it);
    agent->changed(gone, false);
  }
  return 0;
}

}  // namespace

int main() {
  Agent agent;
  return tarnwick::stand_in::serve(kName, kPath, kVtable, agent, onNameOwnerChanged);
}
