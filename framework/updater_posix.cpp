// Installer hand-over where there is no NSIS: the package itself is the
// installer and takes the same mode switches.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "framework/updater.hpp"

namespace framework::detail {

namespace {

// Takes the error as a number instead of reading errno, because calls made between the failure and
// the report, such as close or unlink, can overwrite errno.
base::Error os_error(std::string_view what, int error) {
  return base::make_error(fmt::format("{}: {}", what, std::strerror(error)));
}

}  // namespace

base::Result<std::filesystem::path> write_installer(std::string_view package) {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) {
    return base::make_error("the installer cannot be written: no temporary folder");
  }
  // mkstemp replaces the six X characters in this buffer, so afterwards name holds the path of the
  // file it created.
  std::string name = (dir / "zd-update-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    return os_error("the installer cannot be written", errno);
  }
  const char* at = package.data();
  std::size_t left = package.size();
  int error = 0;
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A short write just moves on to the remaining bytes; a write of zero bytes is turned into EIO
    // so that the loop cannot spin.
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  // mkstemp creates the file without execute permission, which execv in start_installer needs.
  if (error == 0 && (::fchmod(fd, S_IRWXU) != 0 || ::fsync(fd) != 0)) {
    error = errno;
  }
  // The descriptor has to be closed before the file is run, as Linux refuses to execute a file
  // that is open for writing. An earlier error takes precedence over one from close.
  if (::close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlink(name.c_str());
    return os_error("the installer cannot be written", error);
  }
  return std::filesystem::path(name);
}

base::Result<void> start_installer(const std::filesystem::path& file, InstallMode mode) {
  std::vector<std::string> args{file.string()};
  if (mode == InstallMode::Passive) {
    args.emplace_back("/P");
  } else if (mode == InstallMode::Quiet) {
    args.emplace_back("/S");
  }
  // The pointers refer into args, which must not change from here on. Both are built before the
  // fork because a child of a multithreaded process may only call async-signal-safe functions
  // until it executes.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe, which closes
  // unused on a successful one.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return os_error("the installer does not start", errno);
  }
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    if (null_fd >= 0) {
      ::close(null_fd);
    }
    return os_error("the installer does not start", error);
  }
  if (child == 0) {
    // Its own session, and a parent that ends at once, so the installer
    // outlives this program and nobody has to reap it.
    ::setsid();
    const pid_t installer = ::fork();
    if (installer != 0) {
      if (installer < 0) {
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
      }
      ::_exit(0);
    }
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
    }
    ::execv(argv[0], argv.data());
    const int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  if (null_fd >= 0) {
    ::close(null_fd);
  }
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n = 0;
  // Blocks until the write ends of the pipe are gone, which is why the parent closed its own copy
  // first. Zero bytes mean that execv succeeded; a whole int is the errno of a failed fork or
  // exec.
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    ::unlink(file.c_str());
    return os_error("the installer does not start", error);
  }
  return base::ok();
}

}  // namespace framework::detail
