# The fuzz build has no GUI, so the asset source is compiled in directly; it
# needs nothing of GTK.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
find_package(spdlog REQUIRED)
target_sources(request_path_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/framework/asset_source.cpp
  ${PROJECT_SOURCE_DIR}/framework/asset_source_posix.cpp)
target_link_libraries(request_path_fuzz PRIVATE zd_pages_table PkgConfig::BROTLIDEC spdlog::spdlog)
