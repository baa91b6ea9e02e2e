// POSIX only: the user's folders from the XDG base directory variables.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/paths.hpp"

namespace zentrel_desktop_core {
namespace {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  // No usable HOME: fall back to the account database, as login does.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 ||
      result == nullptr || result->pw_dir == nullptr || *result->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(result->pw_dir);
}

// An XDG base directory: the variable when it holds an absolute path, else
// the home directory joined with the fallback. Relative values are ignored,
// as the base directory specification says.
std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value != nullptr) {
    std::filesystem::path path(value);
    if (path.is_absolute()) {
      return path;
    }
  }
  auto home = home_dir();
  if (!home) {
    return std::nullopt;
  }
  return *home / fallback;
}

}  // namespace

std::optional<std::filesystem::path> ca_cert_path() {
  auto cache = xdg_dir("XDG_CACHE_HOME", ".cache");
  if (!cache) {
    return std::nullopt;
  }
  return *cache / "zentrel" / "tls" / "ca-cert.pem";
}

std::optional<std::filesystem::path> backend_config_dir() {
  auto config = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!config) {
    return std::nullopt;
  }
  return *config / "zentrel";
}

}  // namespace zentrel_desktop_core
