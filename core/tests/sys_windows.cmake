# The child program that the Windows sys and controller tests start.
if(ZD_BUILD_TESTS AND WIN32)
  add_executable(sys_child_windows ${CMAKE_CURRENT_LIST_DIR}/fixtures/sys_child_windows.cpp)
  target_link_libraries(sys_child_windows PRIVATE shell32 ws2_32)
  add_dependencies(core_sys_windows_test sys_child_windows)
  target_compile_definitions(core_sys_windows_test PRIVATE
    ZD_SYS_CHILD="$<TARGET_FILE:sys_child_windows>")
endif()
