# Dependencies of the Windows build, all from Debian: googletest from its
# source in /usr/src/googletest, fmt (header-only) and nlohmann-json from
# their headers, and yaml-cpp and cpp-httplib from Debian's source packages,
# fetched with a source list of the build's own so that the machine's apt
# configuration is left untouched. Everything is built with the cross
# toolchain and kept in the build folder.
set(zd_deps ${PROJECT_BINARY_DIR}/_deps)

# Only these headers of the host's /usr/include are made visible: the whole
# folder would hide the MinGW C library behind glibc's.
set(zd_deps_include ${zd_deps}/include)
file(MAKE_DIRECTORY ${zd_deps_include})
foreach(entry fmt nlohmann)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/deps-windows.sh")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${zd_deps_include}/${entry} SYMBOLIC)
endforeach()

add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${zd_deps_include})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${zd_deps_include})

# Debian's source package `name`, patches applied, unpacked once into
# _deps/src/<name>.
function(zd_debian_source name)
  set(dest ${zd_deps}/src/${name})
  if(EXISTS ${dest}/.zd-unpacked)
    return()
  endif()
  set(apt_dir ${zd_deps}/apt)
  set(download ${zd_deps}/src/download-${name})
  file(REMOVE_RECURSE ${download} ${dest})
  file(MAKE_DIRECTORY ${apt_dir}/parts ${apt_dir}/lists/partial ${apt_dir}/cache/archives/partial
       ${download})
  file(WRITE ${apt_dir}/parts/zentrel-desktop.sources
       "Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\n"
       "Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n")
  set(apt_options
      -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=${apt_dir}/parts
      -o Dir::State::Lists=${apt_dir}/lists -o Dir::Cache=${apt_dir}/cache
      -o APT::Sandbox::User=root)
  if(NOT EXISTS ${apt_dir}/lists/.zd-updated)
    execute_process(COMMAND apt-get ${apt_options} -qq update RESULT_VARIABLE rc)
    # apt-get update reports an unreachable archive only as a warning.
    file(GLOB lists ${apt_dir}/lists/*Sources*)
    if(NOT rc EQUAL 0 OR NOT lists)
      message(FATAL_ERROR "apt-get update of the build's source list failed: no network?")
    endif()
    file(TOUCH ${apt_dir}/lists/.zd-updated)
  endif()
  message(STATUS "Fetching Debian's ${name} source package")
  execute_process(COMMAND apt-get ${apt_options} -qq source ${name}
                  WORKING_DIRECTORY ${download} RESULT_VARIABLE rc OUTPUT_QUIET)
  file(GLOB unpacked LIST_DIRECTORIES true ${download}/${name}-*)
  list(FILTER unpacked EXCLUDE REGEX "\\.(dsc|xz|gz|bz2)$")
  if(NOT rc EQUAL 0 OR NOT unpacked)
    message(FATAL_ERROR "apt-get source ${name} failed")
  endif()
  file(RENAME ${unpacked} ${dest})
  file(TOUCH ${dest}/.zd-unpacked)
  file(REMOVE_RECURSE ${download})
endfunction()

# yaml-cpp from its source package.
zd_debian_source(yaml-cpp)
set(zd_yaml_src ${zd_deps}/src/yaml-cpp)
set(YAML_CPP_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(YAML_CPP_BUILD_TOOLS OFF CACHE BOOL "" FORCE)
set(YAML_CPP_BUILD_CONTRIB OFF CACHE BOOL "" FORCE)
set(YAML_CPP_INSTALL OFF CACHE BOOL "" FORCE)
set(YAML_BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
add_subdirectory(${zd_yaml_src} ${zd_deps}/build/yaml-cpp EXCLUDE_FROM_ALL SYSTEM)

# Debian's libcpp-httplib-dev splits the library into a shared object; its
# source package holds the single-header form.
zd_debian_source(cpp-httplib)
add_library(zd_httplib INTERFACE)
target_include_directories(zd_httplib SYSTEM INTERFACE ${zd_deps}/src/cpp-httplib)
target_link_libraries(zd_httplib INTERFACE ws2_32 crypt32)
add_library(PkgConfig::HTTPLIB ALIAS zd_httplib)

if(ZD_BUILD_TESTS)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Defines GTest::gtest, GTest::gmock and their _main forms.
  add_subdirectory(/usr/src/googletest ${zd_deps}/build/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
