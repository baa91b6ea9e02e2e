# The application's end-to-end tests. They start the embedded stand-in backend
# on its default port, so they hold the port's lock.
if(ZD_BUILD_TESTS AND TARGET zd_shell)
  pkg_check_modules(ZD_E2E_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  add_executable(e2e_app_test ${CMAKE_CURRENT_LIST_DIR}/app_e2e_test.cpp
                            ${CMAKE_CURRENT_LIST_DIR}/webview_e2e_test.cpp)
  target_include_directories(e2e_app_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(e2e_app_test PRIVATE zd_shell PkgConfig::ZD_E2E_GTK GTest::gtest
                        GTest::gtest_main)
  target_compile_definitions(e2e_app_test PRIVATE ZD_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(e2e_app_test PROPERTIES LABELS e2e RESOURCE_LOCK port7823 TIMEOUT 400
                       DISCOVERY_TIMEOUT 60)
endif()

# The built program as a separate process.
if(ZD_BUILD_TESTS AND TARGET zentrel-desktop)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_FOUND)
    foreach(scenario tray_second_start_quit killed_shell busy_controller_quit)
      add_test(NAME e2e_process_${scenario}
               COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/process_e2e.py
                       $<TARGET_FILE:zentrel-desktop> ${scenario})
      set_tests_properties(e2e_process_${scenario} PROPERTIES LABELS e2e RESOURCE_LOCK port7823
                           TIMEOUT 400)
    endforeach()
  endif()
endif()
