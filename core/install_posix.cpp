// POSIX only: the platform's name of the backend executable and its rename.
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/install.hpp"

namespace zentrel_desktop_core {

const std::string_view BACKEND_EXE_NAME = "zentrel";

base::Result<void> replace_file(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
  // rename(2) replaces an existing file atomically.
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return io_error(std::error_code(errno, std::generic_category()));
  }
  return base::ok();
}

}  // namespace zentrel_desktop_core
