# The program in the real GNOME 43 desktop: gnome-session, gnome-shell --headless on a virtual
# monitor and its AppIndicator extension, on the private buses with the real systemd-logind. The
# desktop starts once for the whole binary, so it runs as one test.

# An application that inhibits through gnome-session, as GNOME applications do.
add_executable(gnome-inhibiting-app desktops/gnome_inhibiting_app.cpp)
target_include_directories(gnome-inhibiting-app PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(gnome-inhibiting-app PRIVATE PkgConfig::SYSTEMD)

add_executable(gnome_desktop_tests gnome_desktop_test.cpp support/gnome_desktop.cpp)
target_link_libraries(gnome_desktop_tests PRIVATE private_buses nlohmann_json::nlohmann_json
                                                  GTest::gmock GTest::gtest_main)
target_compile_definitions(gnome_desktop_tests PRIVATE TARNWICK_BINARY="$<TARGET_FILE:tarnwick>"
  TARNWICK_SCREENSHOTS="${CMAKE_BINARY_DIR}/desktops"
  GNOME_INHIBITING_APP="$<TARGET_FILE:gnome-inhibiting-app>")
add_dependencies(gnome_desktop_tests tarnwick gnome-inhibiting-app)
add_test(NAME desktop.gnome COMMAND gnome_desktop_tests)
set_tests_properties(desktop.gnome PROPERTIES RUN_SERIAL TRUE LABELS "logind;desktop" TIMEOUT 280
                     SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
