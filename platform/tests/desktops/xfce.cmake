# Xfce: xfce4-panel's Status Tray and xfce4-power-manager under one Xvfb, the real logind.
include(${CMAKE_CURRENT_LIST_DIR}/desktop_suite.cmake)

tarnwick_desktop_suite(xfce)
