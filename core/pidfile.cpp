/*
 * Writes a SidecarPid as two lines of text, reads it back, and checks whether a command line names
 * the recorded executable. Parsing is all or nothing: one short, unknown or malformed line rejects
 * the whole text. Blank lines are skipped, the keys may come in either order, and a repeated key
 * keeps its last value.
 */
#include "core/pidfile.hpp"

#include <fmt/format.h>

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
    // Checked after each digit, so value is at most 0xFFFFFFFF before the next multiplication and
    // the 64-bit sum cannot wrap.
    if (value > 0xFFFFFFFFULL) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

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
    // Both keys are four bytes long, and substr(4) throws on a shorter line.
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
      // Kept untrimmed, unlike the pid, because spaces can belong to a path.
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

bool cmdline_mentions(std::string_view command_line, const SidecarPid& record) {
  std::string exe = path_text_lossy(record.exe);
  // Searching for an empty string succeeds at position 0, so an empty path would match every
  // command line.
  if (exe.empty()) {
    return false;
  }
  return command_line.find(exe) != std::string_view::npos;
}

}  // namespace zentrel_desktop_core
