# The updater thread's tests run a local HTTPS update host and sign with
# libsodium.
if(TARGET shell_updater_test)
  pkg_check_modules(ZD_SHELL_UPDATER_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  pkg_check_modules(ZD_SHELL_UPDATER_SODIUM REQUIRED IMPORTED_TARGET libsodium)
  target_compile_definitions(shell_updater_test PRIVATE CPPHTTPLIB_OPENSSL_SUPPORT)
  target_link_libraries(shell_updater_test PRIVATE PkgConfig::ZD_SHELL_UPDATER_HTTPLIB
                        PkgConfig::ZD_SHELL_UPDATER_SODIUM OpenSSL::SSL OpenSSL::Crypto)
endif()
