// SPDX-License-Identifier: GPL-3.0-or-later

// What the tests of the program in a desktop check with, whatever the desktop: counts in the
// menu's labels and in the desktop's own lists, the program's lock in logind, and what a failed
// step tells. Header-only, for the real desktops' suites and the stand-ins' tests alike.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/private_buses.hpp"

namespace tarnwick::testing {

// How many times `part` stands in `text`, overlapping ones too.
inline std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// How many entries of a menu's labels (joined by '|', as menuLabels gives them) read exactly
// `label`.
inline long entriesNamed(const std::string& menu, const std::string& label) {
  long count = 0;
  std::stringstream entries(menu);
  for (std::string entry; std::getline(entries, entry, '|');) count += entry == label ? 1 : 0;
  return count;
}

// How many entries of `list` have `value` as their `field`, such as the inhibitions of one
// application in a desktop's list.
template <class Entry>
long countOf(const std::vector<Entry>& list, std::string Entry::*field, const std::string& value) {
  return std::count_if(list.begin(), list.end(),
                       [&](const Entry& entry) { return entry.*field == value; });
}

// True once logind lists exactly one lock of process `pid`, a block of `what`; with `what` empty,
// once it lists none of its. False at the deadline of waitForInhibitors.
inline bool logindHolds(PrivateBuses& buses, pid_t pid, const std::string& what) {
  const auto holder = static_cast<std::uint32_t>(pid);
  return buses.waitForInhibitors([&](const std::vector<Inhibitor>& list) {
    const auto held = std::count_if(list.begin(), list.end(),
                                    [&](const Inhibitor& i) { return i.pid == holder; });
    if (what.empty()) return held == 0;
    return held == 1 && std::any_of(list.begin(), list.end(), [&](const Inhibitor& i) {
             return i.pid == holder && i.what == what && i.mode == programsLockMode(what);
           });
  });
}

// The text of the ToolTip of the item `item` (its bus name) under its title, as a tray reads it on
// `bus`. Throws std::runtime_error when the item does not answer.
inline std::string itemToolTip(sd_bus* bus, const std::string& item) {
  sd::BusError error;
  sd_bus_message* raw = nullptr;
  checkBus(
      sd_bus_get_property(bus, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                          "ToolTip", &error, &raw, "(sa(iiay)ss)"),
      "reading the item's ToolTip");
  const sd::Message reply(raw);
  const char* title = nullptr;
  const char* body = nullptr;
  checkBus(sd_bus_message_enter_container(raw, 'r', "sa(iiay)ss"), "ToolTip");
  checkBus(sd_bus_message_skip(raw, "sa(iiay)"), "ToolTip");
  checkBus(sd_bus_message_read(raw, "ss", &title, &body), "ToolTip");
  return body;
}

// True once the item's ToolTip says `part`: read now and at each NewToolTip of the item on the
// session bus at `sessionBus`. False at the deadline; `said` is what it said last.
inline bool waitForToolTip(const std::string& sessionBus, const std::string& item,
                           const std::string& part, std::string& said,
                           std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto bus = connectBus(sessionBus, std::chrono::seconds(10));
  checkBus(sd_bus_match_signal(bus.get(), nullptr, item.c_str(), "/StatusNotifierItem",
                               "org.kde.StatusNotifierItem", "NewToolTip", nullptr, nullptr),
           "watching the item's ToolTip");
  const auto says = [&] {
    said = itemToolTip(bus.get(), item);
    return contains(said, part);
  };
  return serveBusUntil(bus.get(), says, std::chrono::steady_clock::now() + deadline) == Woke::done;
}

// What the program says on standard error when, a while after its start, no tray shows its icon.
inline constexpr const char* kNoTraySaid = "no tray shows the icon";

// Whether the session's StatusNotifierWatcher says a host, a tray that draws the items, has
// registered with it: what the program goes by to tell whether its icon is seen. False when no
// watcher answers.
inline bool watcherHasAHost(const std::string& sessionBus) {
  const auto bus = connectBus<UnflushedBus>(sessionBus, std::chrono::seconds(5));
  int registered = 0;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = sd_bus_get_property_trivial(
      bus.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered", &error, 'b', &registered);
  sd_bus_error_free(&error);
  return r >= 0 && registered != 0;
}

// For a failed step: the screen as it is (saved by `screenshot` as failure.png in `shots`), what
// the program said, and the desktop's logs.
inline std::string failureText(const std::string& shots,
                               const std::function<void(const std::string&)>& screenshot,
                               const std::string& programSaid, const std::string& logs) {
  const std::string path = shots + "/failure.png";
  std::string text;
  try {
    screenshot(path);
    text = "screen in " + path;
  } catch (const std::exception& e) {
    text = std::string("no screenshot (") + e.what() + ")";
  }
  text += "; the program said:\n" + programSaid;
  return logs.empty() ? text : text + "\n" + logs;
}

}  // namespace tarnwick::testing
