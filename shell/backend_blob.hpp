#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.hpp"

namespace zentrel_desktop {

// The install directory name of the embedded backend: the application
// version, '-', and the first 12 hex digits of the executable's SHA-256.
extern const std::string_view BACKEND_VERSION_DIR;

// The embedded backend executable as one zstd frame, in read-only data.
std::span<const std::uint8_t> backend_blob();

// A file opened for writing, closed when destroyed. Created new (whatever
// stood at its name, a link included, is removed first and never followed),
// private to the user, with the platform's default sharing, so it can be
// renamed while open.
class OutputFile {
 public:
  static base::Result<OutputFile> create(const std::filesystem::path& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  base::Result<void> write(std::span<const std::uint8_t> bytes);
  // Flushes the file's data and metadata to the storage device.
  base::Result<void> sync();
  void close();

 private:
  explicit OutputFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

// Whether a frame's pages may be dropped from memory once decoded. Only for a
// read-only file mapping, such as the executable's own data: the system
// reloads such pages from the file if they are touched again, whereas other
// memory would lose its content.
enum class FramePages { Keep, Release };

// Decodes one zstd frame into `out` from its current position. The output
// moves through a small buffer; the decoder's window is at most 8 MiB.
base::Result<void> extract_zstd_frame(std::span<const std::uint8_t> frame, OutputFile& out,
                                      FramePages pages = FramePages::Keep);

// extract_zstd_frame of the embedded backend.
base::Result<void> extract_backend_blob(OutputFile& out);

// Writes the decoded frame to `exe` unless a file already stands there. The
// executable appears under its final name only complete and flushed; on
// failure the temporary sibling is deleted.
base::Result<void> unpack_frame(std::span<const std::uint8_t> frame,
                                const std::filesystem::path& exe,
                                FramePages pages = FramePages::Keep);

// unpack_frame of the embedded backend.
base::Result<void> unpack_backend(const std::filesystem::path& exe);

namespace detail {
// Drops the whole pages inside `bytes` from the resident set; they must lie
// in a read-only file mapping.
void release_pages(std::span<const std::uint8_t> bytes);
}  // namespace detail

}  // namespace zentrel_desktop
