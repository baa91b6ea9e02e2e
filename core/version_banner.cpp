/*
 * Checks the first output line for the exact word "zentrel" before a space and parses the rest as
 * a version.
 */
#include "core/version_banner.hpp"

#include "core/unicode_text.hpp"

namespace zentrel_desktop_core {

std::optional<base::SemVer> parse_version_banner(std::string_view stdout_text) {
  std::string_view first = stdout_text.substr(0, stdout_text.find('\n'));
  // A first line shorter than the text means a newline was found, so this '\r' belongs to a CRLF.
  if (first.size() < stdout_text.size() && !first.empty() && first.back() == '\r') {
    first.remove_suffix(1);
  }
  std::string_view line = trim_white_space(first);
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.substr(0, space) != "zentrel") {
    return std::nullopt;
  }
  return base::SemVer::parse(trim_white_space(line.substr(space + 1)));
}

}  // namespace zentrel_desktop_core
