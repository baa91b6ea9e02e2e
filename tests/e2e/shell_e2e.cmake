# The application's end-to-end tests. They start the embedded stand-in backend
# on its default port, so they hold the port's lock.
if(ZD_BUILD_TESTS AND TARGET zd_shell)
  pkg_check_modules(ZD_E2E_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  add_executable(e2e_app_test ${CMAKE_CURRENT_LIST_DIR}/app_e2e_test.cpp)
  target_include_directories(e2e_app_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(e2e_app_test PRIVATE zd_shell PkgConfig::ZD_E2E_GTK GTest::gtest
                        GTest::gtest_main)
  target_compile_definitions(e2e_app_test PRIVATE ZD_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(e2e_app_test PROPERTIES LABELS e2e RESOURCE_LOCK port7823 TIMEOUT 180
                       DISCOVERY_TIMEOUT 60)
endif()
