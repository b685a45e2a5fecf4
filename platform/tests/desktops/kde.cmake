# SPDX-License-Identifier: GPL-3.0-or-later

# The program in the real KDE Plasma desktop, 5.27 or 6.3 (PowerDevil, ksmserver, kded's
# StatusNotifierWatcher, plasmashell's system tray under Xvfb) with the real systemd-logind,
# which knows the desktop's session.
include(${CMAKE_CURRENT_LIST_DIR}/desktop_suite.cmake)

# Another program keeping the display or the system awake through KDE's own doors.
add_executable(kde-inhibit desktops/kde_inhibit.cpp)
target_include_directories(kde-inhibit PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(kde-inhibit PRIVATE PkgConfig::SYSTEMD)

tarnwick_desktop_suite(kde
  SOURCES support/kde_desktop.cpp
  DEFINITIONS KDE_INHIBIT="$<TARGET_FILE:kde-inhibit>"
              SLEEP_UNITS_STAND_IN="$<TARGET_FILE:sleep-units-stand-in>"
  DEPENDS kde-inhibit sleep-units-stand-in)
