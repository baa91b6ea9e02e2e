// The embedding assembly, assembled by this build's toolchain (ELF, or
// PE/COFF in the Windows build): the symbols bound the file's bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

extern "C" {
extern const unsigned char zd_test_blob_start[];
extern const unsigned char zd_test_blob_end[];
}

namespace {

TEST(BlobAsm, SymbolsBoundTheEmbeddedBytes) {
  std::ifstream in(ZD_TEST_BLOB, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  ASSERT_FALSE(bytes.str().empty());
  const std::string embedded(reinterpret_cast<const char*>(zd_test_blob_start),
                             static_cast<std::size_t>(zd_test_blob_end - zd_test_blob_start));
  EXPECT_EQ(embedded, bytes.str());
  // Read-only data starts aligned for the decoder.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(zd_test_blob_start) % 16, 0U);
}

}  // namespace
