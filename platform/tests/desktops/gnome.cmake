# SPDX-License-Identifier: GPL-3.0-or-later

# The program in the real GNOME 43 desktop: gnome-session, gnome-shell --headless on a virtual
# monitor and its AppIndicator extension, on the private buses with the real systemd-logind.
include(${CMAKE_CURRENT_LIST_DIR}/desktop_suite.cmake)

# An application that inhibits through gnome-session, as GNOME applications do.
add_executable(gnome-inhibiting-app desktops/gnome_inhibiting_app.cpp)
target_include_directories(gnome-inhibiting-app PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(gnome-inhibiting-app PRIVATE PkgConfig::SYSTEMD)

# The session comes from GDM, as on Debian, which cannot run here: a stand-in answers for it,
# and one for the service manager, which logind asks about the sleep units.
tarnwick_desktop_suite(gnome
  SOURCES support/gnome_desktop.cpp support/session_manager_probe.cpp
  LIBRARIES nlohmann_json::nlohmann_json
  DEFINITIONS GNOME_INHIBITING_APP="$<TARGET_FILE:gnome-inhibiting-app>"
              GDM_STAND_IN="$<TARGET_FILE:gdm-stand-in>"
              SLEEP_UNITS_STAND_IN="$<TARGET_FILE:sleep-units-stand-in>"
  DEPENDS gnome-inhibiting-app gdm-stand-in sleep-units-stand-in)
# Its last tests leave the session idle for 35 to 50 s each.
set_tests_properties(desktop.gnome PROPERTIES TIMEOUT 420)

# GNOME as it comes, without the AppIndicator extension: no tray at all.
tarnwick_desktop_suite(gnome_without_tray
  SOURCES support/gnome_desktop.cpp
  LIBRARIES nlohmann_json::nlohmann_json
  DEFINITIONS GDM_STAND_IN="$<TARGET_FILE:gdm-stand-in>"
              SLEEP_UNITS_STAND_IN="$<TARGET_FILE:sleep-units-stand-in>"
  DEPENDS gdm-stand-in sleep-units-stand-in)
