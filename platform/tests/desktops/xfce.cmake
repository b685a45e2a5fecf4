# Xfce: xfce4-panel's Status Tray and xfce4-power-manager under one Xvfb, the real logind.
add_executable(xfce_desktop_tests xfce_desktop_test.cpp)
target_link_libraries(xfce_desktop_tests PRIVATE tarnwick_platform private_buses GTest::gmock
                                                 GTest::gtest_main)
target_compile_definitions(xfce_desktop_tests PRIVATE TARNWICK_BINARY="$<TARGET_FILE:tarnwick>"
  TARNWICK_SCREENSHOTS="${CMAKE_BINARY_DIR}/desktops")
add_dependencies(xfce_desktop_tests tarnwick)
add_test(NAME desktop.xfce COMMAND xfce_desktop_tests)
set_tests_properties(desktop.xfce PROPERTIES RUN_SERIAL TRUE LABELS "logind;desktop" TIMEOUT 280
                     SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
