# The controller tests run the stand-in backend and a stand-in certutil.exe.
if(ZD_BUILD_TESTS AND NOT WIN32)
  add_dependencies(core_controller_test zentrel)
  target_compile_definitions(core_controller_test PRIVATE
    ZENTREL_EXE="$<TARGET_FILE:zentrel>"
    ZD_CONTROLLER_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures/controller")
endif()
