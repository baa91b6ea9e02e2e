// The application's per-user folders: where they are and that they are the
// user's alone.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "framework/app.hpp"
#include "framework/tests/test_app.hpp"

namespace framework {
namespace {

namespace fs = std::filesystem;

// The mask 07777 drops the file type but keeps the set-id and sticky bits next to the nine
// permission bits, so a comparison with 0700 also fails when a sticky bit is left over. If stat
// fails, the zeroed struct makes the result 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777U;
}

TEST(UserFolders, DataLogsAndCacheFollowTheBaseDirectories) {
  test_support::TempHome home;
  auto folders = user_folders("com.example.zdfwtest");
  ASSERT_TRUE(folders.ok()) << folders.error().text;
  EXPECT_EQ(folders->data, home.dir() / "data" / "com.example.zdfwtest");
  EXPECT_EQ(folders->logs, home.dir() / "data" / "com.example.zdfwtest" / "logs");
  EXPECT_EQ(folders->cache, home.dir() / "cache" / "com.example.zdfwtest");
  ::unsetenv("XDG_CACHE_HOME");
  // The paths follow the environment at the time of the call, so the second call already sees the
  // unset variable and falls back to .cache under the temporary home.
  EXPECT_EQ(user_folders("com.example.zdfwtest")->cache,
            home.dir() / ".cache" / "com.example.zdfwtest");
}

TEST(UserFolders, AreCreatedPrivateWithTheirMissingParents) {
  test_support::TempHome home;
  // Neither the base folders nor the application's folders exist yet.
  ::setenv("XDG_DATA_HOME", (home.dir() / "new" / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home.dir() / "new" / "cache").c_str(), 1);
  auto folders = user_folders("com.example.zdfwtest");
  ASSERT_TRUE(folders.ok());
  ASSERT_TRUE(prepare_private_folders(*folders).ok());
  // The list holds the missing parents "new" and "new/data" as well as the three folders, since a
  // parent created on the way must be just as private as the folder asked for.
  for (const fs::path& p : {home.dir() / "new", home.dir() / "new" / "data", folders->data,
                            folders->logs, folders->cache}) {
    EXPECT_EQ(mode_of(p), 0700U) << p;
  }
}

TEST(UserFolders, ExistingFoldersLoseWhatGroupAndOthersMayDo) {
  test_support::TempHome home;
  auto folders = user_folders("com.example.zdfwtest");
  ASSERT_TRUE(folders.ok());
  // The expected mode is the old one masked with 0700. So 0555 becomes 0500, because the owner's
  // missing write bit is not added, and 01777 becomes 0700, because the sticky bit goes too.
  struct Case {
    unsigned before;
    unsigned after;
  };
  // The owner's own bits stay as the owner set them.
  for (const Case c : {Case{0755, 0700}, Case{0777, 0700}, Case{0700, 0700}, Case{0750, 0700},
                       Case{0555, 0500}, Case{01777, 0700}}) {
    fs::create_directories(folders->logs);
    fs::create_directories(folders->cache);
    // An explicit chmod does not depend on the umask, unlike the mode that create_directories
    // leaves, so each case starts from 0700 and differs in the cache folder alone.
    for (const fs::path& p : {folders->data, folders->logs, folders->cache}) {
      ASSERT_EQ(::chmod(p.c_str(), 0700), 0);
    }
    ASSERT_EQ(::chmod(folders->cache.c_str(), c.before), 0);
    ASSERT_TRUE(prepare_private_folders(*folders).ok()) << std::oct << c.before;
    EXPECT_EQ(mode_of(folders->cache), c.after) << std::oct << c.before;
    // Gives the owner write access again after the 0555 case, which leaves the folder at 0500.
    ASSERT_EQ(::chmod(folders->cache.c_str(), 0700), 0);
  }
}

TEST(UserFolders, AFolderThatCannotBeCreatedIsNamedWithTheReason) {
  test_support::TempHome home;
  // A regular file where a parent folder belongs stops root too.
  std::ofstream(home.dir() / "file") << "";
  ::setenv("XDG_DATA_HOME", (home.dir() / "file" / "data").c_str(), 1);
  auto folders = user_folders("com.example.zdfwtest");
  ASSERT_TRUE(folders.ok());
  // The component that fails is "data" below the regular file, yet the message names the full
  // folder that was asked for, followed by the system's text for the error.
  auto ready = prepare_private_folders(*folders);
  ASSERT_FALSE(ready.ok());
  EXPECT_EQ(ready.error().text,
            "could not create the folder " + folders->data.string() + ": Not a directory");

  // The application is not built over such a folder either.
  AppBuilder builder;
  // The build prepares the folders itself and passes the error on unchanged. The texts can match
  // only while test_settings uses the same application identifier as this test.
  auto app = builder.build(test_support::test_settings({{"/index.html", "<p>x</p>"}}, {}));
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error().text, ready.error().text);

  // A folder that is a file is no folder.
  ::setenv("XDG_DATA_HOME", home.dir().c_str(), 1);
  // This time the parent is a real directory and the last component itself is the regular file, so
  // the name exists but cannot serve as the folder.
  std::ofstream(home.dir() / "com.example.zdfwtest") << "";
  auto over_file = prepare_private_folders(*user_folders("com.example.zdfwtest"));
  ASSERT_FALSE(over_file.ok());
  EXPECT_EQ(over_file.error().text, "could not create the folder " +
                                        (home.dir() / "com.example.zdfwtest").string() +
                                        ": Not a directory");
}

}  // namespace
}  // namespace framework
