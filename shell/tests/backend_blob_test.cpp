/*
 * Tests unpacking the embedded backend: the header of its zstd frame, the name of its version
 * directory, and what is on disk after success or failure. Most cases prepare a temporary
 * directory, run the unpacker and then look at the final path and at the temporary sibling it
 * writes first. The rule behind them is that the final name appears only with complete content and
 * that the temporary never stays behind. Self-made frames cover window limits, damage and a full
 * disk, which the embedded blob cannot show.
 */
#include "shell/backend_blob.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/install.hpp"
#include "tests/support/helpers.hpp"

namespace zentrel_desktop {
namespace {

namespace fs = std::filesystem;
namespace core = zentrel_desktop_core;
using zd_test::read_file;
using zd_test::TempDir;
using zd_test::write_file;

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  std::string out;
  // Two hex digits and the terminating zero that snprintf writes.
  char hex[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

// Bytes that compress somewhat, like an executable: runs of text and noise.
std::string payload(std::size_t size) {
  std::string out;
  out.reserve(size);
  // A fixed seed makes the bytes the same on every run, so a failure can be repeated.
  std::uint32_t x = 12345;
  while (out.size() < size) {
    x = x * 1103515245U + 12345U;
    if ((x >> 16) % 3 == 0) {
      out += "section.text.";
    } else {
      out += static_cast<char>(x >> 24);
    }
  }
  // The last piece of text can overshoot the requested size, so the tail is cut off.
  out.resize(size);
  return out;
}

// A frame as the build step writes one: streamed, so no content size, with
// the given window.
std::vector<std::uint8_t> frame_of(const std::string& bytes, int window_log) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
  // A first call with ZSTD_e_end already knows the whole input size and would write it into the
  // header; the flag keeps it out.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
  // Room for the worst case, so that one call can finish the frame. A return of 0 from that call
  // means nothing is left to flush.
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()) + 64);
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  const std::size_t left = ZSTD_compressStream2(cctx, &dst, &in, ZSTD_e_end);
  ZSTD_freeCCtx(cctx);
  EXPECT_EQ(left, 0U);
  out.resize(dst.pos);
  return out;
}

// Builds the path with the same function, "bin" folder and version directory as the real set-up.
fs::path exe_in(const TempDir& dir) {
  return core::backend_exe_path(dir.path() / "bin", BACKEND_VERSION_DIR);
}

TEST(BackendBlob, FrameHeaderDeclaresAn8MiBWindowAndNothingElse) {
  const auto blob = backend_blob();
  // The checks below read the bytes up to index 5, so a shorter blob has to stop the test here.
  ASSERT_GT(blob.size(), 6U);
  EXPECT_EQ(std::vector<std::uint8_t>(blob.begin(), blob.begin() + 4),
            (std::vector<std::uint8_t>{0x28, 0xB5, 0x2F, 0xFD}));
  // Frame header descriptor: no content size field, not single-segment, no
  // checksum, no dictionary id.
  EXPECT_EQ(blob[4], 0x00);
  // Window descriptor: exponent 23 - 10, no mantissa = 8 MiB.
  EXPECT_EQ(blob[5], (23 - 10) << 3);
  EXPECT_EQ(ZSTD_getFrameContentSize(blob.data(), blob.size()), ZSTD_CONTENTSIZE_UNKNOWN);
}

TEST(BackendBlob, VersionDirIsAppVersionAndTwelveLowerHexDigits) {
  const std::string dir(BACKEND_VERSION_DIR);
  // Seven characters of version and dash plus twelve digits make 19; the loop then looks at the
  // digits from index 7 on.
  ASSERT_EQ(dir.size(), std::string("0.30.0-").size() + 12);
  EXPECT_EQ(dir.substr(0, 7), "0.30.0-");
  for (char c : dir.substr(7)) {
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << dir;
  }
}

TEST(UnpackBackend, FirstStartCreatesTheTreeAndTheDigestNamesTheDirectory) {
  TempDir dir;
  const fs::path exe = exe_in(dir);
  ASSERT_TRUE(unpack_backend(exe).ok());
  EXPECT_TRUE(fs::is_regular_file(exe));
  EXPECT_FALSE(fs::exists(core::tmp_sibling(exe)));
  // The directory suffix is the first 12 hex digits, or six bytes, of the executable's SHA-256. A
  // blob and a directory name that do not belong together fail here.
  EXPECT_EQ(sha256_hex(read_file(exe)).substr(0, 12), std::string(BACKEND_VERSION_DIR).substr(7));
  EXPECT_EQ(::access(exe.c_str(), X_OK), 0);
  std::vector<fs::path> in_version_dir;
  for (const auto& e : fs::directory_iterator(exe.parent_path())) {
    in_version_dir.push_back(e.path());
  }
  // Comparing the whole listing also catches leftovers under names other than the expected
  // temporary one.
  EXPECT_EQ(in_version_dir, std::vector<fs::path>{exe});
}

TEST(UnpackBackend, AFileAlreadyThereIsLeftUntouchedEvenWhenEmptyOrDamaged) {
  // Presence alone counts as installed; the unpacker does not judge the content, not even an empty
  // file.
  for (const std::string& existing : {std::string(), std::string("damaged")}) {
    TempDir dir;
    const fs::path exe = exe_in(dir);
    write_file(exe, existing);
    const auto before = fs::last_write_time(exe);
    ASSERT_TRUE(unpack_backend(exe).ok());
    EXPECT_EQ(read_file(exe), existing);
    // The time stamp would reveal a rewrite that happened to produce the same bytes.
    EXPECT_EQ(fs::last_write_time(exe), before);
    EXPECT_FALSE(fs::exists(core::tmp_sibling(exe)));
  }
}

TEST(UnpackBackend, AnyNonDirectoryAtThePathCountsAsInstalled) {
  TempDir dir;
  const fs::path exe = exe_in(dir);
  fs::create_directories(exe.parent_path());
  // Opening a FIFO for reading blocks until a writer comes, so an unpacker that looked into the
  // file would hang here.
  ASSERT_EQ(::mkfifo(exe.c_str(), 0600), 0);
  ASSERT_TRUE(unpack_backend(exe).ok());
  EXPECT_TRUE(fs::is_fifo(exe));
  // A link to an existing file is followed and left alone too.
  const fs::path linked = dir.path() / "other" / "zentrel";
  write_file(dir.path() / "target", "t");
  fs::create_directories(linked.parent_path());
  fs::create_symlink(dir.path() / "target", linked);
  ASSERT_TRUE(unpack_backend(linked).ok());
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(read_file(linked), "t");
}

TEST(UnpackBackend, ADirectoryAtThePathFailsWithTheRenameErrorAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path exe = exe_in(dir);
  // A regular file cannot be renamed over a directory, so the failure comes at the last step, when
  // the temporary has already been written and has to be removed.
  write_file(exe / "occupied", "x");
  const auto result = unpack_backend(exe);
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().text.empty());
  EXPECT_FALSE(fs::exists(core::tmp_sibling(exe)));
  EXPECT_TRUE(fs::is_directory(exe));
}

TEST(UnpackBackend, AStaleTemporaryIsTruncatedRewrittenAndMoved) {
  TempDir dir;
  const fs::path exe = exe_in(dir);
  // If the leftover is longer than the executable, writing over it without truncation would leave
  // a tail of it behind, and the digest check would fail.
  const std::string garbage(backend_blob().size() * 8, 'g');
  write_file(core::tmp_sibling(exe), garbage);
  ASSERT_TRUE(unpack_backend(exe).ok());
  EXPECT_FALSE(fs::exists(core::tmp_sibling(exe)));
  EXPECT_EQ(sha256_hex(read_file(exe)).substr(0, 12), std::string(BACKEND_VERSION_DIR).substr(7));
}

TEST(UnpackBackend, WhatStandsAtTheTemporaryNameIsReplacedNeverWrittenThrough) {
  enum class Planted { LinkToAFile, DanglingLink, EmptyFolder };
  for (const Planted planted :
       {Planted::LinkToAFile, Planted::DanglingLink, Planted::EmptyFolder}) {
    SCOPED_TRACE(static_cast<int>(planted));
    TempDir dir;
    const fs::path exe = exe_in(dir);
    const fs::path tmp = core::tmp_sibling(exe);
    // The target of the planted link: if the unpacker wrote through the link, this text would
    // change.
    const fs::path victim = dir.path() / "victim";
    write_file(victim, "keep me");
    fs::create_directories(exe.parent_path());
    switch (planted) {
      case Planted::LinkToAFile:
        fs::create_symlink(victim, tmp);
        break;
      case Planted::DanglingLink:
        // The target's folder does not exist either, so the check on "missing" below shows that
        // nothing was created by following the link.
        fs::create_symlink(dir.path() / "missing" / "file", tmp);
        break;
      case Planted::EmptyFolder:
        fs::create_directories(tmp);
        break;
    }
    const auto result = unpack_backend(exe);
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    // fs::exists on the path itself follows links and would call a dangling link absent;
    // symlink_status looks at the name itself.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    // A rename moves a link as it is, so a link kept at the temporary name would turn up here.
    EXPECT_FALSE(fs::is_symlink(exe));
    EXPECT_EQ(sha256_hex(read_file(exe)).substr(0, 12), std::string(BACKEND_VERSION_DIR).substr(7));
    // Runnable by the user alone.
    EXPECT_EQ(fs::status(exe).permissions(), fs::perms::owner_all);
  }
}

TEST(UnpackBackend, AMissingParentThatCannotBeCreatedIsAnError) {
  TempDir dir;
  // A plain file named "bin" stands where the parent directory has to be, so creating the tree
  // must fail, even for root.
  write_file(dir.path() / "bin", "a file where the directory belongs");
  const fs::path exe = exe_in(dir);
  ASSERT_FALSE(unpack_backend(exe).ok());
  EXPECT_FALSE(fs::exists(core::tmp_sibling(exe)));
}

TEST(ExtractFrame, DecodesFramesWithoutContentSizeUpToAn8MiBWindow) {
  // Larger than the window, so the decoder has to slide it.
  const std::string bytes = payload(9 * 1024 * 1024 + 17);
  struct Case {
    int window_log;
    bool accepted;
  };
  // A window log of 20 means 1 MiB and 23 means 8 MiB, which is still accepted; 24 asks for 16 MiB
  // and 27 for 128 MiB, and both are refused.
  for (const Case c : {Case{20, true}, Case{23, true}, Case{24, false}, Case{27, false}}) {
    TempDir dir;
    const fs::path exe = dir.path() / "out";
    const auto frame = frame_of(bytes, c.window_log);
    ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    const auto result = unpack_frame(frame, exe);
    EXPECT_EQ(result.ok(), c.accepted) << "window log " << c.window_log;
    if (c.accepted) {
      EXPECT_TRUE(read_file(exe) == bytes) << "window log " << c.window_log;
    } else {
      // The error has to name zstd, so that a refused window is not mistaken for a file error.
      EXPECT_NE(result.error().text.find("zstd"), std::string::npos) << result.error().text;
      EXPECT_FALSE(fs::exists(exe));
    }
    EXPECT_FALSE(fs::exists(core::tmp_sibling(exe)));
  }
}

TEST(ExtractFrame, DamagedFramesAreErrorsAndLeaveNothing) {
  const auto good = frame_of(payload(300000), 23);
  std::vector<std::uint8_t> bad_magic = good;
  bad_magic[0] ^= 0xFF;
  // The input ends in the middle of the frame. Each byte present is valid, so the unpacker has to
  // notice that the end of the frame never came.
  std::vector<std::uint8_t> cut(good.begin(), good.begin() + good.size() / 2);
  std::vector<std::uint8_t> corrupt = good;
  // Flips bits in 64 bytes from one third of the way in. The frame carries no checksum, so the
  // decoder has to stumble over the damaged data itself.
  for (std::size_t i = good.size() / 3; i < good.size() / 3 + 64; ++i) {
    corrupt[i] ^= 0x5A;
  }
  // No input at all yields no output and no decoding error by itself, yet it must not count as a
  // finished file.
  std::vector<std::uint8_t> empty;
  for (const std::vector<std::uint8_t>* frame : {&bad_magic, &cut, &corrupt, &empty}) {
    TempDir dir;
    const fs::path exe = dir.path() / "v" / "zentrel";
    const auto result = unpack_frame(*frame, exe);
    EXPECT_FALSE(result.ok());
    EXPECT_FALSE(fs::exists(exe));
    EXPECT_FALSE(fs::exists(core::tmp_sibling(exe)));
  }
}

// Runs in a forked child with a private mount namespace, so the small tmpfs
// is seen by nobody else and vanishes with the child.
int unpack_onto_full_disk(const fs::path& mount_point, const std::vector<std::uint8_t>& frame) {
  if (::unshare(CLONE_NEWNS) != 0) {
    return 10;
  }
  // Where the root mount is shared, a new namespace still passes its mounts on to the old one;
  // making the tree private first stops that.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return 11;
  }
  // 256 KiB against a payload of 2 MiB: the disk fills while the output is being written.
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k") != 0) {
    return 12;
  }
  const fs::path exe = mount_point / "bin" / "v" / "zentrel";
  const auto result = unpack_frame(frame, exe);
  // Expectations recorded in the forked child would not reach the parent's test result, so the
  // findings travel back as bits in the exit status.
  int code = 0;
  if (result.ok()) {
    code |= 1;
  } else if (result.error().text.find("space") == std::string::npos) {
    code |= 2;
  }
  if (fs::exists(exe)) {
    code |= 4;
  }
  if (fs::exists(core::tmp_sibling(exe))) {
    code |= 8;
  }
  return code;
}

TEST(UnpackBackend, ADiskThatFillsLeavesNeitherExecutableNorTemporary) {
  // Creating a mount namespace and mounting a tmpfs take privileges an ordinary user lacks.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for a private tmpfs mount";
  }
  TempDir dir;
  const auto frame = frame_of(payload(2 * 1024 * 1024), 23);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips the exit handlers, destructors and buffered output
  // it inherited from the test process.
  if (child == 0) {
    ::_exit(unpack_onto_full_disk(dir.path(), frame));
  }
  int status = 0;
  // Waiting here also keeps the temporary directory, which is the mount point, in place until the
  // child is done.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  if (code >= 10) {
    GTEST_SKIP() << "no private mount namespace here (step " << code << ")";
  }
  EXPECT_EQ(code & 1, 0) << "the unpack reported success on a full disk";
  EXPECT_EQ(code & 2, 0) << "the error is not the disk-full error";
  EXPECT_EQ(code & 4, 0) << "a partial executable stands under the final name";
  EXPECT_EQ(code & 8, 0) << "the temporary file was left behind";
}

}  // namespace
}  // namespace zentrel_desktop
