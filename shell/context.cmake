# Build settings of the application context: the updater's endpoint and
# public key (deployment settings), the embedded window icon, and the package
# kind stamped into the executable.
set(ZD_UPDATER_ENDPOINT "https://updates.invalid/zentrel/latest.json" CACHE STRING
  "Update manifest URL; the default host never resolves, so update checks fail")
# base64 of a minisign public key whose key id and key are all zeros: no
# release is signed with it, so every downloaded update is refused.
set(ZD_UPDATER_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDAwMDAwMDAwMDAwMDAwMApSV1FBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQQo="
  CACHE STRING "Update public key (base64 of a minisign public-key text)")

configure_file(${CMAKE_CURRENT_LIST_DIR}/updater_settings.hpp.in
               ${ZD_GENERATED_DIR}/shell/updater_settings.hpp @ONLY)

set(zd_window_icon ${CMAKE_CURRENT_LIST_DIR}/icons/32x32.png)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/context_icon.cpp PROPERTIES
  COMPILE_DEFINITIONS "ZD_WINDOW_ICON_PNG=\"${zd_window_icon}\""
  OBJECT_DEPENDS ${zd_window_icon})

if(TARGET zentrel-desktop)
  add_custom_command(TARGET zentrel-desktop POST_BUILD
    COMMAND zd_stamp_package_kind $<TARGET_FILE:zentrel-desktop> NSS
    COMMENT "Stamping the package kind NSS into zentrel-desktop"
    VERBATIM)
  add_dependencies(zentrel-desktop zd_stamp_package_kind)
endif()
