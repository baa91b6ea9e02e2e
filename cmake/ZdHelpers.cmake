# Shared helpers for the project's CMake files.

# The headers that most of a test's compile time goes to: GoogleTest, gmock,
# nlohmann-json and the standard library's usual suspects. They are stable,
# so each test label compiles them once (see zd_test_pch).
set(ZD_TEST_PCH_HEADERS
  <gmock/gmock.h>
  <gtest/gtest.h>
  <nlohmann/json.hpp>
  <chrono>
  <filesystem>
  <fstream>
  <functional>
  <map>
  <memory>
  <mutex>
  <optional>
  <set>
  <sstream>
  <string>
  <string_view>
  <thread>
  <vector>)

# Gives a test executable the precompiled test headers. The first test of a
# label builds them and the label's other tests reuse that header. GCC takes
# a precompiled header only with every macro it was built with, so the first
# test gets no definitions beyond those its label shares (extra ones on the
# others are fine). A label with one test file gains nothing from it.
function(zd_test_pch target label)
  target_link_libraries(${target} PRIVATE GTest::gmock nlohmann_json::nlohmann_json)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC before 13 loses the `#pragma GCC diagnostic` of headers read from a
    # precompiled header (GCC PR 64117); libstdc++ silences these false
    # positives of its own string code with such pragmas.
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow
                           -Wno-stringop-overread)
  endif()
  get_property(owner GLOBAL PROPERTY ZD_TEST_PCH_${label})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${ZD_TEST_PCH_HEADERS})
    set_property(GLOBAL PROPERTY ZD_TEST_PCH_${label} ${target})
  endif()
endfunction()

# One GoogleTest executable per listed test file, named <label>_<file name>:
#
#   zd_add_gtests(LABEL core LINK zentrel_desktop_core
#                 TESTS sys_test.cpp ...
#                 [SERIAL window_test.cpp ...]
#                 [DESKTOP tray_test.cpp ...])
#
# The files sit in the folder tests/ of the calling folder, with the data they
# read in tests/testdata (ZD_TESTDATA_DIR). Each is linked with the LINK
# libraries and GoogleTest, and its tests carry the label. The SERIAL files are
# tests too, and run with no other test beside them: they read their window back
# from the shared virtual screen, where another test's window could cover it.
# The DESKTOP files are tests too, and take the session's one tray watcher
# name or its notification daemon: they hold the lock desktop_session, as do
# the end-to-end tests, so that no other test's watcher or notifications are
# on the bus beside them.
function(zd_add_gtests)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "LABEL" "LINK;TESTS;SERIAL;DESKTOP")
  if(NOT ZD_BUILD_TESTS)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  foreach(file IN LISTS arg_TESTS arg_SERIAL arg_DESKTOP)
    get_filename_component(name "${file}" NAME_WE)
    set(target "${arg_LABEL}_${name}")
    add_executable(${target} "${dir}/${file}")
    target_link_libraries(${target} PRIVATE ${arg_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
    if(WIN32)
      # tests/support/helpers.hpp asks Winsock for a free port.
      target_link_libraries(${target} PRIVATE ws2_32)
    endif()
    target_compile_definitions(${target} PRIVATE
      ZD_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      ZD_BINARY_DIR="${PROJECT_BINARY_DIR}"
      ZD_TESTDATA_DIR="${dir}/testdata")
    zd_test_pch(${target} ${arg_LABEL})
    set(serial FALSE)
    if(file IN_LIST arg_SERIAL)
      set(serial TRUE)
    endif()
    if(file IN_LIST arg_DESKTOP)
      gtest_discover_tests(${target} PROPERTIES LABELS ${arg_LABEL} RESOURCE_LOCK desktop_session
                           DISCOVERY_TIMEOUT 60)
    else()
      gtest_discover_tests(${target} PROPERTIES LABELS ${arg_LABEL} RUN_SERIAL ${serial}
                           DISCOVERY_TIMEOUT 60)
    endif()
  endforeach()
endfunction()
