# The program in the real KDE Plasma 6 desktop on Wayland (KWin's wayland session on a virtual
# output, plasmashell's system tray), with the real systemd-logind, which knows the session as a
# wayland one. It exists only where Plasma 6 and KWin's Wayland session are installed (Debian 13;
# Plasma 5.27's Wayland session on Debian 12 was not tried). Not registered unless asked for with
# TARNWICK_KDE_WAYLAND_SUITE: its clicks do not reach the tray yet (no token is seen going by).
include(${CMAKE_CURRENT_LIST_DIR}/desktop_suite.cmake)
option(TARNWICK_KDE_WAYLAND_SUITE "The KDE Plasma 6 on Wayland suite (desktop.kde_wayland)" OFF)

find_program(KDE_WAYLAND_KWIN kwin_wayland_wrapper)
find_program(KDE_WAYLAND_KDED6 kded6)
find_program(WAYLAND_SCANNER wayland-scanner)
pkg_check_modules(WAYLAND_CLIENT IMPORTED_TARGET wayland-client)
pkg_get_variable(PLASMA_WAYLAND_PROTOCOLS plasma-wayland-protocols pkgdatadir)
if(NOT PLASMA_WAYLAND_PROTOCOLS)
  set(PLASMA_WAYLAND_PROTOCOLS /usr/share/plasma-wayland-protocols)
endif()
if(TARNWICK_KDE_WAYLAND_SUITE AND KDE_WAYLAND_KWIN AND KDE_WAYLAND_KDED6 AND WAYLAND_SCANNER AND WAYLAND_CLIENT_FOUND AND
   EXISTS ${PLASMA_WAYLAND_PROTOCOLS}/fake-input.xml)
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
    DEPENDS fake-input)
endif()
