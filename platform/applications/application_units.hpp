// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// From the systemd unit a process runs in to the desktop ids of its application.

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

inline constexpr std::string_view kDesktopSuffix = ".desktop";

// Whether `id` can be a desktop id: a file name ending in ".desktop", of at most 255 bytes, in
// UTF-8, without a '/' or a control character (which would make its path reach somewhere else,
// or make a name no one could have installed).
[[nodiscard]] bool isPlausibleDesktopId(std::string_view id);

// The desktop ids a process's /proc/PID/cgroup text points at, the likeliest first, each ending
// in ".desktop". Several because not every launcher escapes the '-' in application ids, which
// makes unit names ambiguous: "app-gnome-org.gnome.Evince-123.scope" is the application
// "org.gnome.Evince" started by "gnome", or else "gnome-org.gnome.Evince" started by an unnamed
// launcher. Empty for a process that is not in an application's unit.
[[nodiscard]] std::vector<std::string> desktopIdsFromCgroup(std::string_view cgroupText);

// The same for the name of a unit alone ("app-gnome-org.gnome.Evince-123.scope"), as the service
// manager lists its units. Empty for a unit that is not an application's, and for a name longer
// than systemd allows (255 bytes).
[[nodiscard]] std::vector<std::string> desktopIdsFromUnitName(std::string_view unit);

}  // namespace tarnwick
