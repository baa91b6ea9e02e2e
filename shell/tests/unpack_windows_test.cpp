// Windows only: what the unpack relies on from the platform, checked without
// the rest of the shell (which is not built for Windows): the output file is
// renamed over the final name while it is still open.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "core/install.hpp"
#include "shell/backend_blob.hpp"
#include "tests/support/helpers.hpp"

namespace zentrel_desktop {
namespace {

namespace fs = std::filesystem;

TEST(WindowsOutputFile, IsWrittenFlushedAndRenamedWhileOpen) {
  zd_test::TempDir dir;
  const fs::path exe = dir.path() / "bin" / "v" / "zentrel.exe";
  fs::create_directories(exe.parent_path());
  zd_test::write_file(exe.string() + ".tmp", "a longer file left by an earlier attempt");
  auto file = OutputFile::create(zentrel_desktop_core::tmp_sibling(exe));
  ASSERT_TRUE(file.ok()) << file.error().text;
  const std::array<std::uint8_t, 4> bytes{'M', 'Z', 0, 1};
  ASSERT_TRUE(file->write(bytes).ok());
  ASSERT_TRUE(file->sync().ok());
  auto renamed =
      zentrel_desktop_core::rename_with_retry(zentrel_desktop_core::tmp_sibling(exe), exe);
  ASSERT_TRUE(renamed.ok()) << renamed.error().text;
  file->close();
  EXPECT_EQ(zd_test::read_file(exe), std::string("MZ\0\1", 4));
  EXPECT_FALSE(fs::exists(exe.string() + ".tmp"));
}

}  // namespace
}  // namespace zentrel_desktop
