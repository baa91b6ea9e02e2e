/*
 * Derives fixed file names under the folders held in Paths by joining alone, without touching the
 * file system.
 */
#include "core/paths.hpp"

namespace zentrel_desktop_core {

std::filesystem::path session_log_path(const Paths& paths) {
  return paths.log_dir / "zentrel-session.log";
}

std::filesystem::path config_path(const Paths& paths) { return paths.config_dir / "config.yaml"; }

std::filesystem::path pidfile_path(const Paths& paths) {
  return paths.app_data_dir / "sidecar.pid";
}

}  // namespace zentrel_desktop_core
