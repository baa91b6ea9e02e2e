/*
 * Looks in a command's standard output for a line that reads "Installed:" and then exactly "true",
 * with white space ignored around both; a non-zero exit code means no, whatever was printed.
 */
#include "core/service_status.hpp"

#include <string_view>

#include "core/sys.hpp"
#include "core/unicode_text.hpp"

namespace zentrel_desktop_core {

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

}  // namespace zentrel_desktop_core
