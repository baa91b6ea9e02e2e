/*
 * Checks the steps that put a backend version on disk: the path it gets, the temporary name beside
 * it, the rename with retries and the removal of other versions. Versions lie in folders of their
 * own below bin, and remove_stale_versions works out both the folder to keep and the folder to
 * clean from the path of the current executable. Most of this runs on real files in a TempDir. The
 * rename, the pause and the directory listing can be passed in as functions, which lets the tests
 * cause faults that a real disk does not give on demand.
 */
#include "core/install.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/helpers.hpp"

namespace zentrel_desktop_core {
namespace {

namespace fs = std::filesystem;
using zd_test::TempDir;
using zd_test::write_file;

TEST(InstallPaths, ExePathAndTmpSibling) {
  const fs::path exe = backend_exe_path("/data/bin", "0.30.0-0169155002b0");
  EXPECT_EQ(exe, fs::path("/data/bin/0.30.0-0169155002b0") / fs::path(BACKEND_EXE_NAME));
#if defined(_WIN32)
  EXPECT_EQ(BACKEND_EXE_NAME, "zentrel.exe");
#else
  EXPECT_EQ(BACKEND_EXE_NAME, "zentrel");
#endif

  struct Case {
    fs::path in;
    fs::path out;
  };
  // The suffix is added to the whole file name and replaces no extension, so "zentrel.exe" becomes
  // "zentrel.exe.tmp" and not "zentrel.tmp". The folder stays the same, which keeps a later rename
  // within one file system.
  const std::vector<Case> cases = {
      {"/a/b/zentrel.exe", "/a/b/zentrel.exe.tmp"},
      {"zentrel", "zentrel.tmp"},
      {"/a/b.d/file", "/a/b.d/file.tmp"},
      {"/a/name.with.dots", "/a/name.with.dots.tmp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tmp_sibling(c.in), c.out) << c.in;
  }
}

TEST(RenameWithRetry, MovesOverAnExistingFile) {
  TempDir dir;
  write_file(dir.path() / "a", "new");
  write_file(dir.path() / "b", "old");
  ASSERT_TRUE(rename_with_retry(dir.path() / "a", dir.path() / "b").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
  std::ifstream in(dir.path() / "b");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "new");
}

TEST(RenameWithRetry, TriesTenTimesWithNinePausesAndReturnsTheLastError) {
  int calls = 0;
  std::vector<std::chrono::milliseconds> pauses;
  const RenameRetry retry{
      .rename = [&](const fs::path&, const fs::path&) -> base::Result<void> {
        ++calls;
        // Numbering the messages shows which attempt's error is returned: "attempt 10" proves it
        // is the last one and not the first.
        return base::make_error("attempt " + std::to_string(calls));
      },
      .sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d); },
  };
  const auto result = rename_with_retry("from", "to", retry);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "attempt 10");
  EXPECT_EQ(calls, 10);
  // Nine pauses for ten attempts: after the last failure there is nothing left to wait for.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(9, std::chrono::milliseconds(100)));
}

TEST(RenameWithRetry, StopsAtTheFirstSuccess) {
  int calls = 0;
  int sleeps = 0;
  const RenameRetry retry{
      .rename = [&](const fs::path&, const fs::path&) -> base::Result<void> {
        // Calls 1 and 2 fail and call 3 succeeds. That makes two pauses, and none follows the
        // success.
        return ++calls < 3 ? base::Result<void>(base::make_error("busy")) : base::ok();
      },
      .sleep = [&](std::chrono::milliseconds) { ++sleeps; },
  };
  EXPECT_TRUE(rename_with_retry("from", "to", retry).ok());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(sleeps, 2);
}

TEST(RenameWithRetry, RealFailureOntoADirectoryWaitsBetweenAttempts) {
  TempDir dir;
  write_file(dir.path() / "a", "x");
  // A file cannot be renamed onto a directory, and the file inside also keeps the directory from
  // being empty, so each attempt fails in the same way.
  write_file(dir.path() / "target" / "inside", "y");
  // A steady clock is needed because a change of the system time during the test would distort the
  // measured wait.
  const auto start = std::chrono::steady_clock::now();
  const auto result = rename_with_retry(dir.path() / "a", dir.path() / "target");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().text.empty());
  // Nine pauses of 100 ms; only the lower bound is reliable on a busy machine.
  EXPECT_GE(waited, std::chrono::milliseconds(850));
  // Giving up must not cost the caller the source file.
  EXPECT_TRUE(fs::exists(dir.path() / "a"));
}

TEST(RemoveStaleVersions, DeletesOtherVersionDirectoriesOnly) {
  TempDir dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path exe = backend_exe_path(bin, "0.30.0-aaaaaaaaaaaa");
  write_file(exe, "current");
  write_file(bin / "0.29.0-bbbbbbbbbbbb" / "zentrel", "old");
  // A nested folder makes sure that an old version is removed with all its contents, which a plain
  // remove of a non-empty directory would refuse.
  write_file(bin / "0.29.0-bbbbbbbbbbbb" / "nested" / "deep", "old");
  write_file(bin / "0.28.1-cccccccccccc" / "zentrel", "older");
  fs::create_directories(bin / "empty-dir");
  write_file(bin / "stray.txt", "stray");
  // A link to a directory outside bin: the link goes, its target stays.
  write_file(dir.path() / "outside" / "keep", "keep");
  std::error_code link_error;
  // The overload with an error code does not throw, so the test can go on where links cannot be
  // created.
  fs::create_directory_symlink(dir.path() / "outside", bin / "link-dir", link_error);
#if defined(_WIN32)
  // Wine has no symbolic links, and Windows grants them only to
  // administrators or in developer mode: the rest of the case still holds.
#else
  ASSERT_FALSE(link_error) << link_error.message();
#endif

  ASSERT_TRUE(remove_stale_versions(exe).ok());

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(bin)) {
    left.push_back(e.path().filename().string());
  }
  // A directory iterator gives entries in no fixed order, so the names are sorted before they are
  // compared.
  std::sort(left.begin(), left.end());
  // Only directories and the link to one are removed. The plain file stays although it belongs to
  // no version.
  EXPECT_EQ(left, (std::vector<std::string>{"0.30.0-aaaaaaaaaaaa", "stray.txt"}));
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / "keep"));
}

TEST(RemoveStaleVersions, AnEntryThatCannotBeReadIsSkipped) {
  TempDir dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path exe = backend_exe_path(bin, "0.30.0-aaaaaaaaaaaa");
  write_file(exe, "current");
  write_file(bin / "0.29.0-bbbbbbbbbbbb" / "zentrel", "old");
  write_file(bin / "0.28.1-cccccccccccc" / "zentrel", "older");
  // The system's listing with an unreadable entry in front of every other.
  auto list = [](const fs::path& dir) -> base::Result<std::vector<ListedEntry>> {
    auto entries = list_directory(dir);
    if (!entries.ok()) {
      return entries;
    }
    std::vector<ListedEntry> with_faults;
    for (const ListedEntry& entry : entries.value()) {
      // An empty entry stands for one that could not be read. With one in front of each real
      // entry, a cleanup that stopped at the first fault would remove nothing and fail the checks
      // below.
      with_faults.emplace_back(std::nullopt);
      with_faults.push_back(entry);
    }
    return with_faults;
  };
  ASSERT_TRUE(remove_stale_versions(exe, list).ok());
  EXPECT_FALSE(fs::exists(bin / "0.29.0-bbbbbbbbbbbb"));
  EXPECT_FALSE(fs::exists(bin / "0.28.1-cccccccccccc"));
  EXPECT_TRUE(fs::exists(exe));
}

// The folder above the version folder is the program's own `bin` or nothing
// is touched: a backend path one level too short would otherwise empty its
// parent (at worst the file system's root).
TEST(RemoveStaleVersions, AFolderNotNamedBinIsLeftAlone) {
  TempDir dir;
  const fs::path exe = dir.path() / "data" / "0.30.0-aaaaaaaaaaaa" / "zentrel";
  write_file(exe, "current");
  write_file(dir.path() / "data" / "settings" / "keep", "user data");
  // Leaving the folder alone counts as success, so the caller gets no error. The "settings" folder
  // is what would be lost, as it is a directory other than the current version's.
  ASSERT_TRUE(remove_stale_versions(exe).ok());
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "settings" / "keep"));
  EXPECT_TRUE(fs::exists(exe));
}

TEST(ListDirectory, ListsEveryEntryOnceOrFailsToOpen) {
  TempDir dir;
  write_file(dir.path() / "a", "");
  fs::create_directories(dir.path() / "b");
  auto entries = list_directory(dir.path());
  ASSERT_TRUE(entries.ok());
  std::vector<ListedEntry> sorted = entries.value();
  std::sort(sorted.begin(), sorted.end());
  // The entries are full paths below the listed folder, not bare names.
  EXPECT_EQ(sorted, (std::vector<ListedEntry>{dir.path() / "a", dir.path() / "b"}));
  auto missing = list_directory(dir.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, base::ErrorKind::NotFound);
}

TEST(RemoveStaleVersions, MissingBinIsAListingErrorAndShortPathsAreFine) {
  TempDir dir;
  // The folder has the right name, bin, but does not exist. The listing's NotFound must reach the
  // caller and not be taken for an empty folder.
  const auto missing = remove_stale_versions(dir.path() / "bin" / "v" / "zentrel");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, base::ErrorKind::NotFound);

  // A bare file name has no version folder and no bin above it, so there is nothing to clean and
  // that is no error.
  EXPECT_TRUE(remove_stale_versions("zentrel").ok());
}

}  // namespace
}  // namespace zentrel_desktop_core
