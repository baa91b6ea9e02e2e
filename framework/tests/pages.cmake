# The asset-source tests also check the generated table of the real pages, and
# the rendering test drives WebKitGTK itself.
if(TARGET framework_asset_source_test)
  target_link_libraries(framework_asset_source_test PRIVATE zd_pages_table zd_pack_pages spdlog::spdlog)
endif()
if(TARGET framework_pages_render_test)
  target_link_libraries(framework_pages_render_test PRIVATE zd_pages_table PkgConfig::GTK3
    PkgConfig::WEBKIT)
endif()
