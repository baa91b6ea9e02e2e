# The context test stamps copies of itself with the packaging tool and
# decodes the updater key with OpenSSL.
if(TARGET shell_context_test)
  target_compile_definitions(shell_context_test PRIVATE
    ZD_STAMP_TOOL="$<TARGET_FILE:zd_stamp_package_kind>")
  target_link_libraries(shell_context_test PRIVATE OpenSSL::Crypto)
  add_dependencies(shell_context_test zd_stamp_package_kind)
endif()
