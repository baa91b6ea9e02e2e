# The updater's tests run a local HTTPS update host and sign with libsodium.
if(TARGET framework_updater_test)
  pkg_check_modules(ZD_UPDATER_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_compile_definitions(framework_updater_test PRIVATE CPPHTTPLIB_OPENSSL_SUPPORT)
  target_link_libraries(framework_updater_test PRIVATE PkgConfig::ZD_UPDATER_HTTPLIB
                        PkgConfig::SODIUM OpenSSL::SSL OpenSSL::Crypto)
endif()
