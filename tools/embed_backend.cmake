# The build step that compresses the backend executable for embedding.
add_executable(zd_embed_backend ${CMAKE_CURRENT_LIST_DIR}/embed_backend.cpp)
target_link_libraries(zd_embed_backend PRIVATE PkgConfig::ZSTD OpenSSL::Crypto)
