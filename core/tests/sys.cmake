# The child program that the sys tests start.
if(ZD_BUILD_TESTS AND NOT WIN32)
  add_executable(sys_child ${CMAKE_CURRENT_LIST_DIR}/fixtures/sys_child.cpp)
  add_dependencies(core_sys_test sys_child)
  target_compile_definitions(core_sys_test PRIVATE ZD_SYS_CHILD="$<TARGET_FILE:sys_child>")
endif()
