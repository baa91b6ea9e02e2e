// Windows only: the platform's name of the backend executable and its rename.
#include <windows.h>

#include <system_error>

#include "core/install.hpp"

namespace zentrel_desktop_core {

const std::string_view BACKEND_EXE_NAME = "zentrel.exe";

base::Result<void> replace_file(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
  // Succeeds while the source is still open, provided it was opened with
  // delete sharing, as the unpack's temporary file is.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) == 0) {
    return io_error(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
  }
  return base::ok();
}

}  // namespace zentrel_desktop_core
