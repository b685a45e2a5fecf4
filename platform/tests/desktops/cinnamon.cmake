# SPDX-License-Identifier: GPL-3.0-or-later

# The program in the real Cinnamon desktop (the shell's panel and xapp-sn-watcher under Xvfb,
# cinnamon-session, csd-power).
include(${CMAKE_CURRENT_LIST_DIR}/desktop_suite.cmake)

tarnwick_desktop_suite(cinnamon
  SOURCES support/cinnamon_desktop.cpp support/desktop_session.cpp
          support/session_manager_probe.cpp support/tray_user.cpp)
