// POSIX only: the backend's folders (XDG base directories) and its atomic
// file writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "backend/config.hpp"

namespace zentrel_backend {
namespace {

// Takes the variable only when it holds an absolute path; an unset, empty or relative value falls
// back to the folder under HOME.
std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && *value == '/') {
    return std::filesystem::path(value);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / fallback;
  }
  return std::nullopt;
}

base::Error write_error(const std::filesystem::path& path) {
  return base::make_error("cannot write " + path.string());
}

}  // namespace

std::optional<std::filesystem::path> config_dir() {
  auto base = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!base) {
    return std::nullopt;
  }
  return *base / "zentrel";
}

std::optional<std::filesystem::path> tls_dir() {
  auto base = xdg_dir("XDG_CACHE_HOME", ".cache");
  if (!base) {
    return std::nullopt;
  }
  return *base / "zentrel" / "tls";
}

base::Result<void> write_file_atomic(const std::filesystem::path& path, const std::string& contents,
                                     bool private_file) {
  std::error_code ec;
  // A failure is not checked here, as the open below then fails and reports it.
  std::filesystem::create_directories(path.parent_path(), ec);
  // The temporary file sits beside its target because rename cannot cross file systems, and the
  // process id keeps two processes from writing the same one.
  auto temp = path.parent_path() /
              ("." + path.filename().string() + "." + std::to_string(getpid()) + ".tmp");
  int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, private_file ? 0600 : 0644);
  if (fd < 0) {
    return write_error(path);
  }
  const char* data = contents.data();
  std::size_t left = contents.size();
  bool ok = true;
  while (left > 0) {
    // write may take only part of the data; the rest goes round again.
    ssize_t n = ::write(fd, data, left);
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // The call stands before ok so that it runs even after a failed write, and fsync precedes the
  // rename so that the final name does not point at data still unwritten.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return write_error(path);
  }
  return base::ok();
}

}  // namespace zentrel_backend
