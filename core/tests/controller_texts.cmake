# The failure-text tests of the controller run the stand-in backend.
if(ZD_BUILD_TESTS AND NOT WIN32)
  add_dependencies(core_controller_texts_test zentrel)
  target_compile_definitions(core_controller_texts_test PRIVATE
    ZENTREL_EXE="$<TARGET_FILE:zentrel>")
endif()
