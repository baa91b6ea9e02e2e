/*
 * Builds paths below a directory that holds one subdirectory per version, renames files with
 * repeated attempts, and deletes the version directories beside the one that holds a given
 * executable. The rename and the sleep can be supplied through RenameRetry. The cleanup is best
 * effort: it reports an error only when the scan cannot be started.
 */
#include "install.hpp"

#include <system_error>
#include <thread>

namespace zentrel_desktop_core {

namespace fs = std::filesystem;

base::Error io_error(const std::error_code& code) {
  return base::make_error(code.message(), base::error_kind(code));
}

fs::path backend_exe_path(const fs::path& bin_dir, std::string_view version_dir) {
  return bin_dir / fs::path(version_dir) / fs::path(BACKEND_EXE_NAME);
}

fs::path tmp_sibling(const fs::path& path) {
  // The suffix goes after the whole name: "a.exe" becomes "a.exe.tmp" in the same directory.
  fs::path result = path;
  result += ".tmp";
  return result;
}

base::Result<void> rename_with_retry(const fs::path& from, const fs::path& to) {
  return rename_with_retry(from, to, RenameRetry{});
}

base::Result<void> rename_with_retry(const fs::path& from, const fs::path& to,
                                     const RenameRetry& retry) {
  auto rename = retry.rename ? retry.rename : replace_file;
  auto sleep = retry.sleep ? retry.sleep
                           : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  // Returned as it is only when attempts is zero or less, because the loop then never runs.
  base::Result<void> last = base::make_error("no rename attempted");
  for (int attempt = 1; attempt <= retry.attempts; ++attempt) {
    last = rename(from, to);
    if (last.ok()) {
      return last;
    }
    // There is no pause after the last attempt: three failures sleep twice.
    if (attempt < retry.attempts) {
      sleep(retry.pause);
    }
  }
  return last;
}

base::Result<void> remove_stale_versions(const fs::path& exe) {
  // For "bin/v2/app" the scan covers "bin" and spares "bin/v2"; a bare "app" or "v2/app" lacks a
  // level and succeeds without deleting anything.
  if (!exe.has_parent_path()) {
    return base::ok();
  }
  const fs::path version_dir = exe.parent_path();
  if (!version_dir.has_parent_path()) {
    return base::ok();
  }
  const fs::path bin = version_dir.parent_path();
  std::error_code ec;
  fs::directory_iterator it(bin, ec);
  if (ec) {
    return io_error(ec);
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      break;
    }
    const fs::path& entry = it->path();
    std::error_code status_ec;
    if (!fs::is_directory(entry, status_ec) || status_ec) {
      continue;
    }
    // Component-wise and exact: "bin/v1" and "bin/v1/" are the same
    // directory, "bin/V1" is not.
    if (std::equal(entry.begin(), entry.end(), version_dir.begin(), version_dir.end())) {
      continue;
    }
    // A failed removal is ignored, so a directory may survive in part while the scan goes on to
    // the next one.
    std::error_code remove_ec;
    fs::remove_all(entry, remove_ec);
  }
  return base::ok();
}

}  // namespace zentrel_desktop_core
