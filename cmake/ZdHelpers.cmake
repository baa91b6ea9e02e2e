# Shared helpers for the project's CMake files.

# One GoogleTest executable per listed test file, named <label>_<file name>:
#
#   zd_add_gtests(LABEL core LINK zentrel_desktop_core
#                 TESTS sys_test.cpp ...
#                 [SERIAL window_test.cpp ...])
#
# The files sit in the folder tests/ of the calling folder, with the data they
# read in tests/testdata (ZD_TESTDATA_DIR). Each is linked with the LINK
# libraries and GoogleTest, and its tests carry the label. The SERIAL files are
# tests too, and run with no other test beside them: they read their window back
# from the shared virtual screen, where another test's window could cover it.
function(zd_add_gtests)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "LABEL" "LINK;TESTS;SERIAL")
  if(NOT ZD_BUILD_TESTS)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  foreach(file IN LISTS arg_TESTS arg_SERIAL)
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
    set(serial FALSE)
    if(file IN_LIST arg_SERIAL)
      set(serial TRUE)
    endif()
    gtest_discover_tests(${target} PROPERTIES LABELS ${arg_LABEL} RUN_SERIAL ${serial}
                         DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
