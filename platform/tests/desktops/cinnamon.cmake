# The program in the real Cinnamon desktop (the shell's panel and xapp-sn-watcher under Xvfb,
# cinnamon-session, csd-power). The desktop starts once for the whole binary, so it runs as one
# test.
add_executable(cinnamon_desktop_tests
  cinnamon_desktop_test.cpp
  support/cinnamon_desktop.cpp
  support/desktop_session.cpp
  support/session_manager_probe.cpp
  support/tray_user.cpp)
target_link_libraries(cinnamon_desktop_tests PRIVATE tarnwick_platform private_buses
                                                     GTest::gtest_main)
target_compile_definitions(cinnamon_desktop_tests PRIVATE TARNWICK_BINARY="$<TARGET_FILE:tarnwick>"
  TARNWICK_SCREENSHOTS="${CMAKE_BINARY_DIR}/desktops")
add_dependencies(cinnamon_desktop_tests tarnwick)
add_test(NAME desktop.cinnamon COMMAND cinnamon_desktop_tests)
set_tests_properties(desktop.cinnamon PROPERTIES RUN_SERIAL TRUE LABELS "logind;desktop" TIMEOUT 280
                     SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
