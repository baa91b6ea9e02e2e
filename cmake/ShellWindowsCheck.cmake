# The Windows build has no shell (it needs the web-view layer); it checks the
# shell's Windows file code that the unpack relies on.
if(ZD_BUILD_TESTS)
  add_executable(shell_unpack_windows_test ${PROJECT_SOURCE_DIR}/shell/tests/unpack_windows_test.cpp
                                           ${PROJECT_SOURCE_DIR}/shell/backend_blob_windows.cpp)
  target_link_libraries(shell_unpack_windows_test PRIVATE zentrel_desktop_core GTest::gtest
                        GTest::gtest_main)
  gtest_discover_tests(shell_unpack_windows_test PROPERTIES LABELS shell DISCOVERY_TIMEOUT 60)
endif()
