# SPDX-License-Identifier: GPL-3.0-or-later

# The program in the real KDE Plasma 6 desktop on Wayland (KWin's wayland session on a virtual
# output, plasmashell's system tray), with the real systemd-logind, which knows the session as a
# wayland one. Registered wherever Plasma 6 is installed (Debian 13), where it must run: KWin's
# Wayland session and the fake-input protocol's description are then required. Plasma 5.27's
# Wayland session (Debian 12) was not made to pass, so there the suite is not built.
include(${CMAKE_CURRENT_LIST_DIR}/desktop_suite.cmake)

find_program(KDE_WAYLAND_KWIN kwin_wayland_wrapper)
find_program(KDE_WAYLAND_KDED6 kded6)
find_program(WAYLAND_SCANNER wayland-scanner)
pkg_check_modules(WAYLAND_CLIENT IMPORTED_TARGET wayland-client)
pkg_get_variable(PLASMA_WAYLAND_PROTOCOLS plasma-wayland-protocols pkgdatadir)
if(NOT PLASMA_WAYLAND_PROTOCOLS)
  set(PLASMA_WAYLAND_PROTOCOLS /usr/share/plasma-wayland-protocols)
endif()
if(KDE_WAYLAND_KDED6 AND NOT (KDE_WAYLAND_KWIN AND WAYLAND_SCANNER AND WAYLAND_CLIENT_FOUND AND
                               EXISTS ${PLASMA_WAYLAND_PROTOCOLS}/fake-input.xml))
  message(SEND_ERROR "Plasma 6 is installed without what its Wayland suite needs "
                     "(Debian: kwin-wayland xwayland libwayland-dev plasma-wayland-protocols; "
                     "tools/setup --tests installs them)")
elseif(KDE_WAYLAND_KDED6)
  # Clicks and key presses through KWin's fake-input protocol, the tests' hand on the desktop.
  enable_language(C)
  set(protocol ${PLASMA_WAYLAND_PROTOCOLS}/fake-input.xml)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/fake-input-protocol)
  add_custom_command(
    OUTPUT ${generated}/fake-input-client-protocol.h ${generated}/fake-input-protocol.c
    COMMAND ${CMAKE_COMMAND} -E make_directory ${generated}
    COMMAND ${WAYLAND_SCANNER} client-header ${protocol} ${generated}/fake-input-client-protocol.h
    COMMAND ${WAYLAND_SCANNER} private-code ${protocol} ${generated}/fake-input-protocol.c
    DEPENDS ${protocol})
  add_executable(fake-input desktops/fake_input.c ${generated}/fake-input-protocol.c
                            ${generated}/fake-input-client-protocol.h)
  target_include_directories(fake-input PRIVATE ${generated})
  target_link_libraries(fake-input PRIVATE PkgConfig::WAYLAND_CLIENT)

  tarnwick_desktop_suite(kde_wayland
    SOURCES support/kde_desktop.cpp
    DEFINITIONS FAKE_INPUT="$<TARGET_FILE:fake-input>"
                SLEEP_UNITS_STAND_IN="$<TARGET_FILE:sleep-units-stand-in>"
    DEPENDS fake-input sleep-units-stand-in)
endif()
