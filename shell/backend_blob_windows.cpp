// Windows only: the output file of the backend unpack, on a file handle.
#include <windows.h>

#include <system_error>

#include "core/install.hpp"
#include "shell/backend_blob.hpp"

namespace zentrel_desktop {

namespace {

base::Error last_error() {
  return zentrel_desktop_core::io_error(
      std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

HANDLE as_handle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace

base::Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  // Read, write and delete sharing: the rename over the final name happens
  // while this handle is still open, which Windows allows only with delete
  // sharing.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return last_error();
  }
  return OutputFile(reinterpret_cast<std::intptr_t>(file));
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
  while (!bytes.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
    DWORD n = 0;
    if (WriteFile(as_handle(handle_), bytes.data(), chunk, &n, nullptr) == 0) {
      return last_error();
    }
    bytes = bytes.subspan(n);
  }
  return base::ok();
}

base::Result<void> OutputFile::sync() {
  if (FlushFileBuffers(as_handle(handle_)) == 0) {
    return last_error();
  }
  return base::ok();
}

void OutputFile::close() {
  if (handle_ != -1) {
    CloseHandle(as_handle(handle_));
    handle_ = -1;
  }
}

namespace detail {

// The image's read-only pages come back from the executable file when
// touched again, and the system trims them under memory pressure by itself;
// there is no call to drop them from the working set one range at a time.
void release_pages(std::span<const std::uint8_t> /*bytes*/) {}

}  // namespace detail

}  // namespace zentrel_desktop
