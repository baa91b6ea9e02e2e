# Embeds the backend executable as one zstd frame and generates the name of
# its install directory. Without the stand-in backend in this build, the
# embedding tool itself stands in for it so that the unpack path still runs.
if(TARGET zentrel)
  set(zd_backend_exe $<TARGET_FILE:zentrel>)
  set(zd_backend_dep zentrel)
else()
  set(zd_backend_exe $<TARGET_FILE:zd_embed_backend>)
  set(zd_backend_dep zd_embed_backend)
endif()

set(zd_blob_dir ${CMAKE_CURRENT_BINARY_DIR}/backend_blob)
file(MAKE_DIRECTORY ${zd_blob_dir})
add_custom_command(
  OUTPUT ${zd_blob_dir}/backend.zst ${ZD_GENERATED_DIR}/shell/backend_version.hpp
         ${zd_blob_dir}/backend_blob_data.cpp
  COMMAND zd_embed_backend ${zd_backend_exe} ${PROJECT_VERSION} ${zd_blob_dir}/backend.zst
          ${ZD_GENERATED_DIR}/shell/backend_version.hpp ${zd_blob_dir}/backend_blob_data.cpp
  DEPENDS zd_embed_backend ${zd_backend_dep}
  COMMENT "Compressing the backend executable for embedding"
  VERBATIM)
add_custom_target(zd_backend_blob DEPENDS ${zd_blob_dir}/backend.zst
                                          ${ZD_GENERATED_DIR}/shell/backend_version.hpp)
set_source_files_properties(${zd_blob_dir}/backend_blob_data.cpp PROPERTIES
  GENERATED TRUE OBJECT_DEPENDS ${zd_blob_dir}/backend.zst)
target_sources(zd_shell PRIVATE ${zd_blob_dir}/backend_blob_data.cpp
                                ${ZD_GENERATED_DIR}/shell/backend_version.hpp)
add_dependencies(zd_shell zd_backend_blob)
