// POSIX only: reading the backend's CA certificate file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "shell/notifier.hpp"

namespace zentrel_desktop {

namespace {

std::string system_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

}  // namespace

base::Result<std::string> read_ca_file(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO or a device at the path cannot hold the
  // open; what is not a regular file is refused before anything is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return base::make_error(system_text(errno));
  }
  struct stat info {};
  std::string bytes;
  std::string error;
  if (::fstat(fd, &info) != 0) {
    error = system_text(errno);
  } else if (!S_ISREG(info.st_mode)) {
    error = "not a regular file";
  } else if (static_cast<std::uint64_t>(info.st_size) > kCaFileLimit) {
    error = fmt::format("larger than {} bytes", kCaFileLimit);
  } else {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
        // The file may grow while it is read.
        if (bytes.size() > kCaFileLimit) {
          error = fmt::format("larger than {} bytes", kCaFileLimit);
          break;
        }
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        error = system_text(errno);
        break;
      }
    }
  }
  ::close(fd);
  if (!error.empty()) {
    return base::make_error(error, base::ErrorKind::InvalidData);
  }
  return bytes;
}

}  // namespace zentrel_desktop
