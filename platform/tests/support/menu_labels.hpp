// SPDX-License-Identifier: GPL-3.0-or-later

// The top level of a program's menu as a tray host shows it, read through dbusmenu on a connection
// of the test's own: what the tests of every desktop compare when they check what the menu lists.
// Header-only, so that any test binary can read a menu without linking more.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/bus/sd_bus.hpp"
#include "platform/tests/support/bus_loop.hpp"

namespace tarnwick::testing {

// A label as a host shows it: a "_" marks the next letter as the access key and is not shown, a
// doubled one is a "_".
inline std::string withoutMnemonics(std::string_view label) {
  std::string shown;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '_') {
      if (i + 1 < label.size() && label[i + 1] == '_') shown += label[++i];
      continue;
    }
    shown += label[i];
  }
  return shown;
}

// The top level of the dbusmenu at `path` of `service` on `bus`, read with GetLayout as hosts read
// it, as a host shows it: the visible entries in order, each label without its access-key marks
// or "---" for a separator, each followed by '|': "Prevent Sleep|---|Start at Login|...". Throws
// std::runtime_error when the menu does not answer or answers in another shape.
inline std::string menuLabels(sd_bus* bus, const std::string& service, const std::string& path) {
  sd::BusError error;
  sd_bus_message* raw = nullptr;
  const int r = sd_bus_call_method(bus, service.c_str(), path.c_str(), "com.canonical.dbusmenu",
                                   "GetLayout", &error, &raw, "iias", 0, -1, 0);
  const sd::Message reply(raw);
  if (r < 0) {
    throw std::runtime_error("GetLayout of " + service + path + ": " +
                             (error.message != nullptr ? error.message : std::strerror(-r)));
  }
  std::uint32_t revision = 0;
  checkBus(sd_bus_message_read(raw, "u", &revision), "reading the menu's revision");
  checkBus(sd_bus_message_enter_container(raw, 'r', "ia{sv}av"), "entering the menu's root");
  checkBus(sd_bus_message_skip(raw, "ia{sv}"), "skipping the root's properties");
  checkBus(sd_bus_message_enter_container(raw, 'a', "v"), "entering the menu's entries");
  std::string text;
  while (checkBus(sd_bus_message_enter_container(raw, 'v', "(ia{sv}av)"), "entering an entry") >
         0) {
    checkBus(sd_bus_message_enter_container(raw, 'r', "ia{sv}av"), "entering an entry");
    checkBus(sd_bus_message_skip(raw, "i"), "skipping an entry's id");
    std::string label;
    std::string type;
    bool visible = true;
    checkBus(sd_bus_message_enter_container(raw, 'a', "{sv}"), "entering the properties");
    while (checkBus(sd_bus_message_enter_container(raw, 'e', "sv"), "entering a property") > 0) {
      const char* key = nullptr;
      checkBus(sd_bus_message_read_basic(raw, 's', &key), "reading a property's name");
      const std::string_view name = key;
      if (name == "label" || name == "type") {
        const char* value = nullptr;
        checkBus(sd_bus_message_read(raw, "v", "s", &value), "reading a text property");
        (name == "label" ? label : type) = value;
      } else if (name == "visible") {
        int shown = 1;
        checkBus(sd_bus_message_read(raw, "v", "b", &shown), "reading visible");
        visible = shown != 0;
      } else {
        checkBus(sd_bus_message_skip(raw, "v"), "skipping a property");
      }
      checkBus(sd_bus_message_exit_container(raw), "leaving a property");
    }
    checkBus(sd_bus_message_exit_container(raw), "leaving the properties");
    checkBus(sd_bus_message_skip(raw, "av"), "skipping the submenu");
    checkBus(sd_bus_message_exit_container(raw), "leaving an entry");
    checkBus(sd_bus_message_exit_container(raw), "leaving an entry");
    if (visible) text += (type == "separator" ? std::string("---") : withoutMnemonics(label)) + "|";
  }
  return text;
}

}  // namespace tarnwick::testing
