# The unpack benchmark drives the shell's unpack code; it needs the shell's
# library, which only a GUI build has.
if(TARGET unpack_bench)
  if(TARGET zd_shell)
    target_link_libraries(unpack_bench PRIVATE zd_shell)
    # Only what the unpack needs is loaded, so the idle figure is not inflated
    # by the GUI libraries the shell links for its other modules.
    target_link_options(unpack_bench PRIVATE -Wl,--as-needed)
  else()
    set_target_properties(unpack_bench PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endif()
