/*
 * Converts between small texts about the backend process and typed values: the pid file, the
 * version banner, the service status answer and the last lines of a text. The functions keep no
 * state and open no files; they work on text or command output handed to them. format_pidfile
 * writes the two lines that parse_pidfile reads back, and cmdline_mentions looks for such a
 * record's path in a command line.
 */
#include "core/files.hpp"

#include <fmt/format.h>

#include "core/sys.hpp"
#include "core/unicode_text.hpp"

namespace zentrel_desktop_core {
namespace {

// A decimal unsigned 32-bit number with at most one leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value is at most 4294967295 before the next step and the 64-bit
    // product cannot wrap; "4294967296" is refused at its last digit.
    if (value > 0xFFFFFFFFULL) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::filesystem::path session_log_path(const Paths& paths) {
  return paths.log_dir / "zentrel-session.log";
}

std::filesystem::path config_path(const Paths& paths) { return paths.config_dir / "config.yaml"; }

std::filesystem::path pidfile_path(const Paths& paths) {
  return paths.app_data_dir / "sidecar.pid";
}

std::string format_pidfile(const SidecarPid& record) {
  return fmt::format("pid={}\nexe={}\n", record.pid, path_text_lossy(record.exe));
}

std::optional<SidecarPid> parse_pidfile(std::string_view text) {
  std::optional<std::uint32_t> pid;
  std::optional<std::string_view> exe;
  for (std::string_view line : split_lines(text)) {
    if (trim_white_space(line).empty()) {
      continue;
    }
    if (line.size() < 4) {
      return std::nullopt;
    }
    std::string_view rest = line.substr(4);
    if (line.starts_with("pid=")) {
      pid = parse_u32(trim_white_space(rest));
      if (!pid) {
        return std::nullopt;
      }
    } else if (line.starts_with("exe=")) {
      if (rest.empty()) {
        return std::nullopt;
      }
      // Kept untrimmed, since spaces can belong to a path; a repeated key overwrites the earlier
      // value.
      exe = rest;
    } else {
      return std::nullopt;
    }
  }
  if (!pid || !exe) {
    return std::nullopt;
  }
  return SidecarPid{.pid = *pid, .exe = path_from_text(*exe)};
}

std::optional<base::SemVer> parse_version_banner(std::string_view stdout_text) {
  std::string_view first = stdout_text.substr(0, stdout_text.find('\n'));
  if (first.size() < stdout_text.size() && !first.empty() && first.back() == '\r') {
    first.remove_suffix(1);
  }
  std::string_view line = trim_white_space(first);
  // In "zentrel 1.4.0" the space is at index 7, which leaves "1.4.0" to parse; a first word such
  // as "zentrel-x" fails the exact comparison.
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.substr(0, space) != "zentrel") {
    return std::nullopt;
  }
  return base::SemVer::parse(trim_white_space(line.substr(space + 1)));
}

bool old_service_installed(const CommandOutput& output) {
  if (output.exit_code != 0) {
    return false;
  }
  for (std::string_view raw : split_lines(output.stdout_text)) {
    std::string_view line = trim_white_space(raw);
    if (line.starts_with("Installed:") &&
        trim_white_space(line.substr(std::string_view("Installed:").size())) == "true") {
      return true;
    }
  }
  return false;
}

std::string last_lines(std::string_view text, std::size_t count) {
  if (count == 0) {
    return {};
  }
  auto lines = split_lines(text);
  // With 5 lines and a count of 2 this starts at index 3; the comparison keeps the unsigned
  // subtraction from wrapping when there are fewer lines.
  std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) {
      out.push_back('\n');
    }
    out.append(lines[i]);
  }
  return out;
}

bool cmdline_mentions(std::string_view command_line, const SidecarPid& record) {
  std::string exe = path_text_lossy(record.exe);
  // An empty needle is found at position 0 of any text, so without this check a record with no
  // path would match every command line.
  if (exe.empty()) {
    return false;
  }
  return command_line.find(exe) != std::string_view::npos;
}

}  // namespace zentrel_desktop_core
