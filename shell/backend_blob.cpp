#include "shell/backend_blob.hpp"

#include <zstd.h>

#include <array>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/install.hpp"
#include "shell/backend_version.hpp"

extern "C" {
extern const std::uint8_t zd_backend_blob_start[];
extern const std::uint8_t zd_backend_blob_end[];
}

namespace zentrel_desktop {

namespace fs = std::filesystem;
namespace core = zentrel_desktop_core;

const std::string_view BACKEND_VERSION_DIR = kBackendVersionDir;

namespace {

// Enough for the frame's declared 8 MiB window; a larger one is refused so
// that decoding never needs more memory than that.
constexpr int kMaxWindowLog = 23;
constexpr std::size_t kReleaseStep = std::size_t{1} << 20;

base::Error zstd_error(std::size_t code) {
  return base::make_error(std::string("zstd: ") + ZSTD_getErrorName(code),
                          base::ErrorKind::InvalidData);
}

}  // namespace

std::span<const std::uint8_t> backend_blob() {
  return {zd_backend_blob_start,
          static_cast<std::size_t>(zd_backend_blob_end - zd_backend_blob_start)};
}

base::Result<void> extract_zstd_frame(std::span<const std::uint8_t> frame, OutputFile& out,
                                      FramePages pages) {
  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) {
    return base::make_error("zstd: cannot create a decoder");
  }
  if (const std::size_t r = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kMaxWindowLog);
      ZSTD_isError(r) != 0) {
    return zstd_error(r);
  }
  std::vector<std::uint8_t> buffer(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  std::size_t released = 0;
  for (;;) {
    ZSTD_outBuffer dst{buffer.data(), buffer.size(), 0};
    const std::size_t hint = ZSTD_decompressStream(dctx.get(), &dst, &in);
    if (ZSTD_isError(hint) != 0) {
      return zstd_error(hint);
    }
    if (dst.pos > 0) {
      ZD_TRY(out.write({buffer.data(), dst.pos}));
    }
    if (hint == 0) {
      break;
    }
    // The decoder copies what it needs into its window, so the frame's
    // pages behind the read position are not looked at again.
    if (pages == FramePages::Release && in.pos - released >= kReleaseStep) {
      detail::release_pages(frame.subspan(released, in.pos - released));
      released = in.pos;
    }
    // A full buffer may leave decoded bytes inside the decoder, so only a
    // call that had room to spare and no input left means a cut-off frame.
    if (in.pos == in.size && dst.pos < dst.size) {
      return base::make_error("zstd: the frame ends before its last block",
                              base::ErrorKind::InvalidData);
    }
  }
  return base::ok();
}

base::Result<void> extract_backend_blob(OutputFile& out) {
  return extract_zstd_frame(backend_blob(), out, FramePages::Release);
}

base::Result<void> unpack_frame(std::span<const std::uint8_t> frame, const fs::path& exe,
                                FramePages pages) {
  std::error_code ec;
  const fs::file_status status = fs::status(exe, ec);
  // Whatever stands there, unless it is a directory, is taken to be the
  // executable of this version: nothing is read or compared.
  if (!ec && fs::exists(status) && !fs::is_directory(status)) {
    return base::ok();
  }
  const fs::path tmp = core::tmp_sibling(exe);
  if (exe.has_parent_path()) {
    fs::create_directories(exe.parent_path(), ec);
    if (ec) {
      return core::io_error(ec);
    }
  }
  auto file = OutputFile::create(tmp);
  if (!file.ok()) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::move(file).error();
  }
  auto written = [&]() -> base::Result<void> {
    ZD_TRY(extract_zstd_frame(frame, *file, pages));
    ZD_TRY(file->sync());
    return core::rename_with_retry(tmp, exe);
  }();
  file->close();
  if (!written.ok()) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  }
  return written;
}

base::Result<void> unpack_backend(const fs::path& exe) { return unpack_frame(backend_blob(), exe); }

}  // namespace zentrel_desktop
