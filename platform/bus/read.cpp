// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/bus/read.hpp"

namespace tarnwick::sd {

// Both functions walk a D-Bus array by entering it, reading until sd-bus returns 0 for its end,
// and leaving it again, so that the message then stands at the value after the array.
int readStrings(sd_bus_message* m, std::vector<std::string>& into, char type) {
  const char contents[] = {type, '\0'};
  int r = sd_bus_message_enter_container(m, 'a', contents);
  if (r <= 0) return r;
  const char* text = nullptr;
  while ((r = sd_bus_message_read_basic(m, type, &text)) > 0) into.emplace_back(text);
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  return 1;
}

int forEachProperty(sd_bus_message* m, const std::function<int(std::string_view name)>& each) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r <= 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    std::string_view name;
    // Inside an entry a missing name is a malformed message; passing on the 0 would look like an
    // absent array.
    if ((r = readOne(m, name)) <= 0) return r == 0 ? -EBADMSG : r;
    if ((r = each(name)) < 0) return r;
    // The value must be consumed either way, or leaving the entry would fail.
    if (r == 0 && (r = sd_bus_message_skip(m, "v")) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  return 1;
}

}  // namespace tarnwick::sd
