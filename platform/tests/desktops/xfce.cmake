# SPDX-License-Identifier: GPL-3.0-or-later

# Xfce: xfce4-panel's Status Tray and xfce4-power-manager under one Xvfb, the real logind.
include(${CMAKE_CURRENT_LIST_DIR}/desktop_suite.cmake)

# Three of its tests wait out the power manager's idle time, a minute at the least, once or twice.
tarnwick_desktop_suite(xfce TIMEOUT 600
  DEFINITIONS SLEEP_UNITS_STAND_IN="$<TARGET_FILE:sleep-units-stand-in>"
  DEPENDS sleep-units-stand-in)
