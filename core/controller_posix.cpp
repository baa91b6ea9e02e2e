// POSIX only: the environment and the home directory for the controller.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/controller_platform.hpp"
#include "core/unicode_text.hpp"

// Reads the process environment as UTF-8 text and finds the home directory, from HOME or, when
// that is unset or empty, from the user database.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace zentrel_desktop_core {

EnvVars current_environment_text() {
  EnvVars vars;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    // Only the first '=' splits, so "A=b=c" gives the name A and the value "b=c".
    if (eq == std::string_view::npos || eq == 0) {
      continue;
    }
    vars.push_back(
        EnvVar{.name = lossy_utf8(text.substr(0, eq)), .value = lossy_utf8(text.substr(eq + 1))});
  }
  return vars;
}

std::optional<std::filesystem::path> user_home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  // getpwuid_r stores the strings of the entry here, so the buffer must live until pw_dir is
  // copied; one that is too small makes the call fail, and no home is returned.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace zentrel_desktop_core
