// POSIX only: the output file of the backend unpack, on a file descriptor.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/install.hpp"
#include "shell/backend_blob.hpp"

namespace zentrel_desktop {

namespace {

base::Error errno_error() {
  return zentrel_desktop_core::io_error(std::error_code(errno, std::generic_category()));
}

}  // namespace

base::Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  // Whatever stands at the name goes first, so that the file is created new:
  // a link planted there is removed, never written through.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT &&
      !(errno == EISDIR && ::rmdir(path.c_str()) == 0)) {
    return errno_error();
  }
  // The backend is run from this file: executable, and the user's alone.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRWXU);
  if (fd < 0) {
    return errno_error();
  }
  return OutputFile(fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

OutputFile::~OutputFile() { close(); }

base::Result<void> OutputFile::write(std::span<const std::uint8_t> bytes) {
  const int fd = static_cast<int>(handle_);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno_error();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return base::ok();
}

base::Result<void> OutputFile::sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) {
    return errno_error();
  }
  return base::ok();
}

void OutputFile::close() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

namespace detail {

void release_pages(std::span<const std::uint8_t> bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(bytes.data()) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size()) / page * page;
  if (end > begin) {
    // Clean pages of a private file mapping come back from the file; a
    // failure only means they stay resident.
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  }
}

}  // namespace detail

}  // namespace zentrel_desktop
