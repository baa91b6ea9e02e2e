# Start-up of the built program as a separate process: private folders, a
# start that cannot create them, the instance lock over the data folder; and,
# in the test process, the web view's storage across a restart.
if(ZD_BUILD_TESTS AND TARGET zentrel-desktop)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_FOUND)
    foreach(scenario private_folders unwritable_data_folder lock_guards_data_folder)
      add_test(NAME e2e_startup_${scenario}
               COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/startup_e2e.py
                       $<TARGET_FILE:zentrel-desktop> ${scenario})
      set_tests_properties(e2e_startup_${scenario} PROPERTIES LABELS e2e RESOURCE_LOCK port7823
                           TIMEOUT 400)
    endforeach()
  endif()
endif()

if(ZD_BUILD_TESTS AND TARGET zd_shell)
  pkg_check_modules(ZD_STARTUP_E2E_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  add_executable(e2e_startup_test ${CMAKE_CURRENT_LIST_DIR}/startup_e2e_test.cpp)
  target_include_directories(e2e_startup_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(e2e_startup_test PRIVATE zd_shell PkgConfig::ZD_STARTUP_E2E_GTK
                        GTest::gtest GTest::gtest_main)
  target_compile_definitions(e2e_startup_test PRIVATE ZD_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(e2e_startup_test PROPERTIES LABELS e2e RESOURCE_LOCK port7823 TIMEOUT 400
                       DISCOVERY_TIMEOUT 60)
endif()
