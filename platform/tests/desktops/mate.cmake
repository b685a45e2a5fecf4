# The program in the real MATE desktop (mate-panel under Xvfb, mate-session, mate-power-manager).
# The desktop starts once for the whole binary, so it runs as one test.
add_executable(mate_desktop_tests
  mate_desktop_test.cpp
  support/desktop_session.cpp
  support/mate_desktop.cpp
  support/session_manager_probe.cpp
  support/tray_user.cpp)
target_link_libraries(mate_desktop_tests PRIVATE tarnwick_platform private_buses GTest::gtest_main)
target_compile_definitions(mate_desktop_tests PRIVATE TARNWICK_BINARY="$<TARGET_FILE:tarnwick>"
  TARNWICK_SCREENSHOTS="${CMAKE_BINARY_DIR}/desktops")
add_dependencies(mate_desktop_tests tarnwick)
add_test(NAME desktop.mate COMMAND mate_desktop_tests)
set_tests_properties(desktop.mate PROPERTIES RUN_SERIAL TRUE LABELS "logind;desktop" TIMEOUT 280
                     SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
