# The embedding assembly checked with this build's own toolchain: a small
# file embedded the way the backend is, read back by a test. In the Windows
# build the generator runs under the emulator.
add_executable(zd_blob_asm ${CMAKE_CURRENT_LIST_DIR}/blob_asm.cpp)
if(ZD_BUILD_TESTS)
  set(zd_test_blob ${CMAKE_CURRENT_LIST_DIR}/blob_asm_test.cpp)
  set(zd_test_blob_source ${CMAKE_CURRENT_BINARY_DIR}/test_blob_data.cpp)
  add_custom_command(
    OUTPUT ${zd_test_blob_source}
    COMMAND zd_blob_asm ${zd_test_blob} zd_test_blob ${zd_test_blob_source}
    DEPENDS zd_blob_asm
    COMMENT "Generating the embedding test's blob source"
    VERBATIM)
  set_source_files_properties(${zd_test_blob_source} PROPERTIES OBJECT_DEPENDS ${zd_test_blob})
  add_executable(tools_blob_asm_test ${CMAKE_CURRENT_LIST_DIR}/blob_asm_test.cpp
                                     ${zd_test_blob_source})
  target_link_libraries(tools_blob_asm_test PRIVATE GTest::gtest GTest::gtest_main)
  target_compile_definitions(tools_blob_asm_test PRIVATE ZD_TEST_BLOB="${zd_test_blob}")
  gtest_discover_tests(tools_blob_asm_test PROPERTIES LABELS tools DISCOVERY_TIMEOUT 60)
endif()
