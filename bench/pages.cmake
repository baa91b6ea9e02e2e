# Serving the built-in pages: the asset source (free of GTK, so compiled in
# directly, with or without the GUI build) and the generated table.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
find_package(spdlog REQUIRED)
target_sources(asset_serve_bench PRIVATE ${PROJECT_SOURCE_DIR}/framework/asset_source.cpp
  ${PROJECT_SOURCE_DIR}/framework/asset_source_posix.cpp)
target_link_libraries(asset_serve_bench PRIVATE zd_pages_table PkgConfig::BROTLIDEC spdlog::spdlog)
