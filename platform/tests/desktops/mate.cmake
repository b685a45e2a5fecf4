# The program in the real MATE desktop (mate-panel under Xvfb, mate-session, mate-power-manager).
include(${CMAKE_CURRENT_LIST_DIR}/desktop_suite.cmake)

tarnwick_desktop_suite(mate
  SOURCES support/mate_desktop.cpp support/desktop_session.cpp
          support/session_manager_probe.cpp support/tray_user.cpp)
