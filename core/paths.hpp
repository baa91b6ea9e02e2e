#pragma once

#include <filesystem>
#include <optional>

namespace zentrel_desktop_core {

// The four locations the shell works with; built once by setup.
struct Paths {
  std::filesystem::path backend_exe;   // the backend executable that is run
  std::filesystem::path app_data_dir;  // holds sidecar.pid
  std::filesystem::path log_dir;       // the session log and the shell's own logs
  std::filesystem::path config_dir;    // the backend's own configuration directory

  friend bool operator==(const Paths&, const Paths&) = default;
};

std::filesystem::path session_log_path(const Paths& paths);
std::filesystem::path config_path(const Paths& paths);
std::filesystem::path pidfile_path(const Paths& paths);

// The backend's CA file under the user's cache folder; nothing when the
// user's folders cannot be resolved. Asks the operating system.
std::optional<std::filesystem::path> ca_cert_path();
// The backend's configuration directory; nothing when the user's folders
// cannot be resolved. Asks the operating system.
std::optional<std::filesystem::path> backend_config_dir();

}  // namespace zentrel_desktop_core
