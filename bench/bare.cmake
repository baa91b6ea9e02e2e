# The bare web view that the side-by-side benchmark (shell_bench.py) runs
# beside the program. It takes only GTK, WebKitGTK and the GL probe, so that
# it loads nothing the engine itself does not.
if(TARGET zd_framework)
  pkg_check_modules(BARE_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 egl)
  add_executable(bare_webview ${CMAKE_CURRENT_LIST_DIR}/bare_webview.cpp
    ${PROJECT_SOURCE_DIR}/framework/rendering.cpp
    ${PROJECT_SOURCE_DIR}/framework/rendering_egl.cpp)
  target_include_directories(bare_webview PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(bare_webview PRIVATE PkgConfig::BARE_GTK)
endif()
