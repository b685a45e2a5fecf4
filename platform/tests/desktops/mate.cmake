# SPDX-License-Identifier: GPL-3.0-or-later

# The program in the real MATE desktop (mate-panel under Xvfb, mate-session, mate-power-manager).
include(${CMAKE_CURRENT_LIST_DIR}/desktop_suite.cmake)

tarnwick_desktop_suite(mate
  SOURCES support/mate_desktop.cpp support/desktop_session.cpp
          support/session_manager_probe.cpp support/tray_user.cpp
  DEFINITIONS SLEEP_UNITS_STAND_IN="$<TARGET_FILE:sleep-units-stand-in>"
  DEPENDS sleep-units-stand-in)
# Its last tests leave the desktop idle for minutes: mate-session counts the session idle after a
# minute at the shortest.
set_tests_properties(desktop.mate PROPERTIES TIMEOUT 480)
