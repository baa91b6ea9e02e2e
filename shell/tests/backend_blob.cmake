# The unpack tests check the installed file's digest with OpenSSL and build
# their own frames with libzstd.
if(TARGET shell_backend_blob_test)
  target_link_libraries(shell_backend_blob_test PRIVATE OpenSSL::Crypto PkgConfig::ZSTD)
endif()
