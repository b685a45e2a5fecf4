// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// The desktops' own session services that take inhibitions and list them, each named once.

#include <cstdint>

namespace tarnwick::session {

struct Service {
  const char* name;  // on the session bus
  const char* path;
  const char* interface;
};

inline constexpr Service kGnomeSessionManager{
    "org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager"};
// Xfce's and MATE's power managers.
inline constexpr Service kPowerManagement{"org.freedesktop.PowerManagement",
                                          "/org/freedesktop/PowerManagement/Inhibit",
                                          "org.freedesktop.PowerManagement.Inhibit"};
inline constexpr Service kScreenSaver{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                      "org.freedesktop.ScreenSaver"};
// KDE's PowerDevil, which keeps the screen on and the system up for logind's locks already.
inline constexpr Service kPowerDevil{"org.kde.Solid.PowerManagement.PolicyAgent",
                                     "/org/kde/Solid/PowerManagement/PolicyAgent",
                                     "org.kde.Solid.PowerManagement.PolicyAgent"};

// gnome-session's inhibit flags.
inline constexpr std::uint32_t kGnomeInhibitSuspend = 4;
inline constexpr std::uint32_t kGnomeInhibitIdle = 8;

}  // namespace tarnwick::session
