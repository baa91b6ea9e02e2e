#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/semver.hpp"

namespace zentrel_desktop_core {

struct CommandOutput;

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

// The content of sidecar.pid: which process a start of the shell left
// running, and from which executable.
struct SidecarPid {
  std::uint32_t pid = 0;
  std::filesystem::path exe;

  friend bool operator==(const SidecarPid&, const SidecarPid&) = default;
};

// "pid=<pid>\nexe=<path>\n"; U+FFFD where the path is not valid Unicode.
std::string format_pidfile(const SidecarPid& record);
// Nothing when the text is not a valid pid file.
std::optional<SidecarPid> parse_pidfile(std::string_view text);
// The version of a "zentrel <semver>" first line of `--version` output.
std::optional<base::SemVer> parse_version_banner(std::string_view stdout_text);
// Whether the answer of `service status` says the old service is installed.
bool old_service_installed(const CommandOutput& output);
// The last `count` lines of `text`, joined by line feeds.
std::string last_lines(std::string_view text, std::size_t count);
// Whether a process's command line contains the recorded executable path.
bool cmdline_mentions(std::string_view command_line, const SidecarPid& record);

}  // namespace zentrel_desktop_core
