# The program in the real KDE Plasma 5 desktop (PowerDevil, ksmserver, kded5's
# StatusNotifierWatcher, plasmashell's system tray under Xvfb) with the real systemd-logind,
# which knows the desktop's session. The desktop starts once for the whole binary, so it is one
# test for ctest.
add_executable(kde-inhibit desktops/kde_inhibit.cpp)
target_include_directories(kde-inhibit PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(kde-inhibit PRIVATE PkgConfig::SYSTEMD)

add_executable(kde_desktop_tests kde_desktop_test.cpp support/kde_desktop.cpp)
target_link_libraries(kde_desktop_tests PRIVATE private_buses GTest::gtest GTest::gtest_main)
target_compile_definitions(kde_desktop_tests PRIVATE TARNWICK_BINARY="$<TARGET_FILE:tarnwick>"
  TARNWICK_SCREENSHOTS="${CMAKE_BINARY_DIR}/kde-desktop"
  KDE_INHIBIT="$<TARGET_FILE:kde-inhibit>")
add_dependencies(kde_desktop_tests tarnwick kde-inhibit)
add_test(NAME desktop.kde COMMAND kde_desktop_tests)
set_tests_properties(desktop.kde PROPERTIES RUN_SERIAL TRUE LABELS "logind;desktop" TIMEOUT 280
                     SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
