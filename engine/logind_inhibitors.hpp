// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// logind's inhibitors as ListInhibitors lists them, and what each keeps awake. The platform reads
// the reply into these records without copying its texts; the rules over them are here.

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/inhibition.hpp"

namespace tarnwick {

// One entry of a ListInhibitors reply; its texts are the reply's, and go with it.
struct InhibitorEntry {
  std::string_view what;  // what it inhibits: "idle", "sleep", ..., several joined by ':'
  std::string_view who;
  std::string_view why;
  std::string_view mode;  // "block", "block-weak" or "delay"
  std::uint32_t uid = 0;
  std::uint32_t pid = 0;
};

// The entry as an inhibition, its texts copied; none when it keeps nothing awake (it only
// delays, it is weak, or it holds off neither idle nor sleep) or names a process id no process
// can have. Blocking idle keeps the display on, blocking sleep keeps the system up.
std::optional<Inhibition> inhibitionOf(const InhibitorEntry& entry);

// logind's mode of a weak lock, which holds against nobody asking as its own user or root.
inline constexpr std::string_view kWeakMode = "block-weak";
// A weak lock's entry as the inhibition it would be if it blocked, for a desktop whose own list
// shows that it honours it; none for any other entry.
std::optional<Inhibition> weakInhibitionOf(const InhibitorEntry& entry);

}  // namespace tarnwick
