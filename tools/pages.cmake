# The built-in pages: a host tool compresses ui/ into an asset table with its
# content-security-policy hashes, and a small library carries the generated
# table as read-only data for the shell (and the tests and benchmarks).
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

add_library(zd_pack_pages STATIC ${CMAKE_CURRENT_LIST_DIR}/pack_pages_lib.cpp)
target_link_libraries(zd_pack_pages PUBLIC zd_base fmt::fmt PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)

add_executable(pack_pages ${CMAKE_CURRENT_LIST_DIR}/pack_pages.cpp)
target_link_libraries(pack_pages PRIVATE zd_pack_pages)

file(GLOB_RECURSE zd_page_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ui/*)
set(ZD_PAGES_GENERATED_DIR ${ZD_GENERATED_DIR}/pages)
add_custom_command(
  OUTPUT ${ZD_PAGES_GENERATED_DIR}/embedded_assets.cpp ${ZD_PAGES_GENERATED_DIR}/embedded_assets.hpp
  COMMAND pack_pages ${PROJECT_SOURCE_DIR}/ui ${ZD_PAGES_GENERATED_DIR} zentrel_desktop embedded_assets
  DEPENDS pack_pages ${zd_page_files}
  COMMENT "Compressing the built-in pages"
  VERBATIM)

add_library(zd_pages_table STATIC ${ZD_PAGES_GENERATED_DIR}/embedded_assets.cpp)
target_include_directories(zd_pages_table PUBLIC ${ZD_GENERATED_DIR})
target_link_libraries(zd_pages_table PUBLIC zd_base)

if(ZD_BUILD_TESTS)
  add_executable(tools_pack_pages_test ${CMAKE_CURRENT_LIST_DIR}/pack_pages_test.cpp)
  target_link_libraries(tools_pack_pages_test PRIVATE zd_pack_pages PkgConfig::BROTLIDEC
    GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(tools_pack_pages_test PRIVATE ZD_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZD_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(tools_pack_pages_test PROPERTIES LABELS tools DISCOVERY_TIMEOUT 60)
endif()
