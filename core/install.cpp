/*
 * Builds the path of a versioned backend executable, moves files into place with retries and
 * clears out the folders of other versions. The short overloads of rename_with_retry and
 * remove_stale_versions fill in the defaults, while the long ones hold the logic and take the
 * file-system step as a parameter. A failed rename or listing comes back as a base::Result, but a
 * failed deletion is passed over.
 */
#include "core/install.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace zentrel_desktop_core {

namespace fs = std::filesystem;

base::Error io_error(const std::error_code& code) {
  return base::make_error(code.message(), base::error_kind(code));
}

fs::path backend_exe_path(const fs::path& bin_dir, std::string_view version_dir) {
  return bin_dir / fs::path(version_dir) / fs::path(BACKEND_EXE_NAME);
}

fs::path tmp_sibling(const fs::path& path) {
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
  // Returned unchanged when attempts is zero or less, since the loop then never runs.
  base::Result<void> last = base::make_error("no rename attempted");
  for (int attempt = 1; attempt <= retry.attempts; ++attempt) {
    last = rename(from, to);
    if (last.ok()) {
      return last;
    }
    // No pause follows the last attempt: the default 10 attempts wait 9 times, 900 ms in total.
    if (attempt < retry.attempts) {
      sleep(retry.pause);
    }
  }
  return last;
}

base::Result<std::vector<ListedEntry>> list_directory(const fs::path& dir) {
  // A directory iterator ends at its first failure, so the way past an entry
  // that cannot be read is a fresh listing that skips what was seen; one that
  // brings nothing new ends the attempt.
  constexpr int kListings = 4;
  std::vector<ListedEntry> entries;
  std::set<fs::path> seen;
  for (int listing = 0; listing < kListings; ++listing) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (listing == 0) {
        return io_error(ec);
      }
      break;
    }
    bool fresh = false;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (seen.insert(it->path()).second) {
        entries.emplace_back(it->path());
        fresh = true;
      }
    }
    if (!ec) {
      return entries;
    }
    // Marks the gap where iteration broke off. If the first listing gives A and B and then fails,
    // and the second fails after the same two, the result is A, B, absent, absent and the loop
    // stops.
    entries.emplace_back(std::nullopt);
    if (!fresh && listing > 0) {
      break;
    }
  }
  return entries;
}

base::Result<void> remove_stale_versions(const fs::path& exe) {
  return remove_stale_versions(exe, list_directory);
}

base::Result<void> remove_stale_versions(const fs::path& exe, const DirectoryLister& list) {
  if (!exe.has_parent_path()) {
    return base::ok();
  }
  const fs::path version_dir = exe.parent_path();
  if (!version_dir.has_parent_path() || version_dir.parent_path().filename() != "bin") {
    return base::ok();
  }
  // The entries have to begin with the path passed here, as those of list_directory do: the
  // comparison below goes by spelling, and the folder in use would otherwise be deleted as stale.
  ZD_TRY_ASSIGN(auto entries, list(version_dir.parent_path()));
  for (const ListedEntry& listed : entries) {
    if (!listed) {
      continue;
    }
    const fs::path& entry = *listed;
    std::error_code status_ec;
    if (!fs::is_directory(entry, status_ec) || status_ec) {
      continue;
    }
    // Component-wise and exact: "bin/v1" and "bin/v1/" are the same
    // directory, "bin/V1" is not.
    if (std::equal(entry.begin(), entry.end(), version_dir.begin(), version_dir.end())) {
      continue;
    }
    std::error_code remove_ec;
    fs::remove_all(entry, remove_ec);
  }
  return base::ok();
}

}  // namespace zentrel_desktop_core
