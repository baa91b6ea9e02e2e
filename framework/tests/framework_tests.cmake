# The framework's tests reach GTK, WebKitGTK and D-Bus directly to play the
# user's part (answering dialogs, acting as the tray host).
if(ZD_BUILD_TESTS)
  file(GLOB _zd_fw_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
  foreach(_t IN LISTS _zd_fw_tests)
    get_filename_component(_n "${_t}" NAME_WE)
    target_link_libraries(framework_${_n} PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT)
    target_include_directories(framework_${_n} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  endforeach()
endif()
if(TARGET framework_context_app_test)
  target_link_libraries(framework_context_app_test PRIVATE zd_pages_table)
endif()
