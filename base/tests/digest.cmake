# The Windows digests come from the system's CNG library.
if(WIN32)
  target_link_libraries(zd_base PRIVATE bcrypt)
endif()
