#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace zentrel_desktop_core {

// The backend executable's file name: "zentrel.exe" on Windows, "zentrel"
// elsewhere.
extern const std::string_view BACKEND_EXE_NAME;

// bin_dir / version_dir / BACKEND_EXE_NAME. Touches no file.
std::filesystem::path backend_exe_path(const std::filesystem::path& bin_dir,
                                       std::string_view version_dir);

// The path with ".tmp" appended to its last component ("zentrel.exe.tmp").
std::filesystem::path tmp_sibling(const std::filesystem::path& path);

// How rename_with_retry moves a file and waits between attempts; tests swap
// in their own to count attempts without sleeping.
struct RenameRetry {
  int attempts = 10;
  std::chrono::milliseconds pause{100};
  // Moves `from` over `to`, replacing a file at `to`.
  std::function<base::Result<void>(const std::filesystem::path& from,
                                   const std::filesystem::path& to)>
      rename;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Moves `from` to `to`, replacing an existing file, in up to 10 attempts
// 100 ms apart. Returns the error of the last attempt.
base::Result<void> rename_with_retry(const std::filesystem::path& from,
                                     const std::filesystem::path& to);
base::Result<void> rename_with_retry(const std::filesystem::path& from,
                                     const std::filesystem::path& to, const RenameRetry& retry);

// One entry of a directory listing; absent for an entry that could not be read.
using ListedEntry = std::optional<std::filesystem::path>;
// Lists a directory; fails when the listing cannot be opened.
using DirectoryLister =
    std::function<base::Result<std::vector<ListedEntry>>(const std::filesystem::path& dir)>;

// The entries of `dir`. An entry that cannot be read is listed as absent and
// the listing goes on past it as far as the system lets it.
base::Result<std::vector<ListedEntry>> list_directory(const std::filesystem::path& dir);

// Deletes every directory in `bin` (the grandparent of `exe`) other than the
// directory holding `exe`; files stay, entries that cannot be read and failed
// deletions are skipped. Returns the error of listing `bin`, success when
// `exe` has no parent or grandparent. Nothing is deleted unless that
// grandparent is named "bin": a wrong path must never empty another folder.
base::Result<void> remove_stale_versions(const std::filesystem::path& exe);
// The same with the listing of `bin` given; tests pass their own.
base::Result<void> remove_stale_versions(const std::filesystem::path& exe,
                                         const DirectoryLister& list);

// The I/O error for a failed file-system call, with the system's text.
base::Error io_error(const std::error_code& code);

// One move of `from` over `to`, replacing a file at `to`: the platform's own
// call, since a portable rename need not replace an existing target.
base::Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace zentrel_desktop_core
