# Shared helpers for the project's CMake files.

# Sources of a folder that belong to this platform: files ending in _windows.cpp
# only on Windows, files ending in _posix.cpp everywhere else.
function(zd_platform_sources out dir)
  file(GLOB all CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(kept)
  foreach(f IN LISTS all)
    if(WIN32 AND f MATCHES "_posix\\.cpp$")
      continue()
    endif()
    if(NOT WIN32 AND f MATCHES "_windows\\.cpp$")
      continue()
    endif()
    list(APPEND kept "${f}")
  endforeach()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

# One GoogleTest executable per *_test.cpp file in dir, linked with the given
# libraries and labelled with the given label. Data the tests read sits in the
# folder testdata beside them (ZD_TESTDATA_DIR). Files ending in
# _windows_test.cpp are built only for Windows; on Windows, the tests named in
# the list zd_posix_only_tests (file names without extension) are left out.
# The tests named in zd_serial_tests run with no other test beside them: they
# read their window back from the shared virtual screen, where another test's
# window could cover it.
function(zd_add_gtests dir label)
  if(NOT ZD_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  foreach(t IN LISTS tests)
    get_filename_component(name "${t}" NAME_WE)
    if(WIN32 AND name IN_LIST zd_posix_only_tests)
      continue()
    endif()
    if(NOT WIN32 AND name MATCHES "_windows_test$")
      continue()
    endif()
    set(target "${label}_${name}")
    add_executable(${target} "${t}")
    target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
    if(WIN32)
      # tests/support/helpers.hpp asks Winsock for a free port.
      target_link_libraries(${target} PRIVATE ws2_32)
    endif()
    target_compile_definitions(${target} PRIVATE
      ZD_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      ZD_BINARY_DIR="${PROJECT_BINARY_DIR}"
      ZD_TESTDATA_DIR="${dir}/testdata")
    set(serial FALSE)
    if(name IN_LIST zd_serial_tests)
      set(serial TRUE)
    endif()
    gtest_discover_tests(${target} PROPERTIES LABELS ${label} RUN_SERIAL ${serial}
                         DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

# Include every extra CMake fragment of a folder (tests/*.cmake), in name order,
# so that modules living side by side can each add their own fixtures.
macro(zd_include_fragments dir)
  file(GLOB _zd_fragments CONFIGURE_DEPENDS "${dir}/*.cmake")
  list(SORT _zd_fragments)
  foreach(_zd_f IN LISTS _zd_fragments)
    include("${_zd_f}")
  endforeach()
endmacro()
