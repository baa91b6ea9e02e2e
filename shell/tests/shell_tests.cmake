# The feed task's tests answer from a small local HTTP server.
if(TARGET shell_notifier_test)
  pkg_check_modules(ZD_SHELL_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  pkg_check_modules(ZD_SHELL_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
  target_link_libraries(shell_notifier_test PRIVATE PkgConfig::ZD_SHELL_HTTPLIB
                        PkgConfig::ZD_SHELL_GLIB)
endif()
