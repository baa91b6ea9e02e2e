#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zentrel_desktop_core {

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
// Whether a process's command line contains the recorded executable path.
bool cmdline_mentions(std::string_view command_line, const SidecarPid& record);

}  // namespace zentrel_desktop_core
