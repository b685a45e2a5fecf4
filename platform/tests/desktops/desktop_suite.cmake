# SPDX-License-Identifier: GPL-3.0-or-later

# One suite of the program in a real desktop: the binary <desktop>_desktop_tests, built from
# <desktop>_desktop_test.cpp and the SOURCES of its desktop's support, registered with ctest as
# desktop.<desktop>. The desktop starts once for the whole binary, so the binary is one test for
# ctest: run alone (a desktop takes seconds to start and the cores to draw), with the real logind,
# and reported as skipped when its desktop cannot run here. TIMEOUT: seconds the whole binary
# may take, for a suite that waits for the desktop's idle times (280 unless given).
include_guard(GLOBAL)

function(tarnwick_desktop_suite desktop)
  cmake_parse_arguments(PARSE_ARGV 1 SUITE "" "TIMEOUT" "SOURCES;LIBRARIES;DEFINITIONS;DEPENDS")
  if(NOT SUITE_TIMEOUT)
    set(SUITE_TIMEOUT 280)
  endif()
  set(target ${desktop}_desktop_tests)
  add_executable(${target} ${desktop}_desktop_test.cpp ${SUITE_SOURCES})
  target_link_libraries(${target} PRIVATE tarnwick_platform private_buses ${SUITE_LIBRARIES}
                                          GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE TARNWICK_BINARY="$<TARGET_FILE:tarnwick>"
    TARNWICK_SCREENSHOTS="${CMAKE_BINARY_DIR}/desktops" ${SUITE_DEFINITIONS})
  add_dependencies(${target} tarnwick ${SUITE_DEPENDS})
  add_test(NAME desktop.${desktop} COMMAND ${target})
  set_tests_properties(desktop.${desktop} PROPERTIES RUN_SERIAL TRUE LABELS "logind;desktop"
                       TIMEOUT ${SUITE_TIMEOUT} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()
