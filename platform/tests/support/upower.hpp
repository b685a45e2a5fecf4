// SPDX-License-Identifier: GPL-3.0-or-later

// UPower for a desktop's power manager on the private system bus (MATE's crashes without it,
// gsd-power turns itself off without it). It runs in a mount namespace of its own with a fresh
// tmpfs over /var/lib/upower, where it keeps its history, so the machine's is never touched.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::testing {

inline constexpr const char* kUpowerDaemon = "/usr/libexec/upowerd";

// Runs as `sh -c SCRIPT tarnwick-upower UPOWERD` right after `unshare -m --propagation private`.
inline constexpr const char* kUpowerScript =
    "set -e\n"
    "mount -t tmpfs -o mode=0755 tarnwick-upower /var/lib/upower\n"
    "exec \"$1\"\n";

// The command that starts it; it takes org.freedesktop.UPower on DBUS_SYSTEM_BUS_ADDRESS.
inline std::vector<std::string> upowerCommand() {
  return {"unshare", "-m",          "--propagation",   "private",    "sh",
          "-c",      kUpowerScript, "tarnwick-upower", kUpowerDaemon};
}

// The same for an upowerd that reads the power supply a umockdev testbed simulates, named by
// UMOCKDEV_DIR: runs as `sh -c SCRIPT tarnwick-upower UPOWERD PRELOAD`, only upowerd itself with
// umockdev's library preloaded, with its debug lines on.
inline constexpr const char* kUpowerOnTestbedScript =
    "set -e\n"
    "mount -t tmpfs -o mode=0755 tarnwick-upower /var/lib/upower\n"
    "exec env LD_PRELOAD=\"$2\" \"$1\" -v\n";

inline std::vector<std::string> upowerOnTestbedCommand(const std::string& preload) {
  return {"unshare",     "-m",   "--propagation",        "private",
          "sh",          "-c",   kUpowerOnTestbedScript, "tarnwick-upower",
          kUpowerDaemon, preload};
}

}  // namespace tarnwick::testing
