# The Windows controller tests run the Windows build of the stand-in backend,
# the child program as a backend stub, and a stand-in certutil.exe.
if(ZD_BUILD_TESTS AND WIN32)
  add_executable(certutil_stand_in ${CMAKE_CURRENT_LIST_DIR}/fixtures/certutil_windows.cpp)
  add_dependencies(core_controller_windows_test zentrel sys_child_windows certutil_stand_in)
  target_link_libraries(core_controller_windows_test PRIVATE shell32 ole32)
  target_compile_definitions(core_controller_windows_test PRIVATE
    ZENTREL_EXE="$<TARGET_FILE:zentrel>"
    ZD_SYS_CHILD="$<TARGET_FILE:sys_child_windows>"
    ZD_FAKE_CERTUTIL="$<TARGET_FILE:certutil_stand_in>")
endif()
