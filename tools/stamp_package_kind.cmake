# The packaging step that writes the package kind into a built executable.
add_executable(zd_stamp_package_kind ${CMAKE_CURRENT_LIST_DIR}/stamp_package_kind.cpp)
