/*
 * Tells how the running executable was packaged and decodes icons into plain RGBA pixels. The
 * package kind comes from a text constant that is patched in the finished binary: it is read once,
 * checked for length and prefix, and its last three letters are mapped to a PackageKind. Icon
 * decoding is independent of that and passes the bytes through gdk-pixbuf to load, add alpha and
 * scale, then copies the rows into a tightly packed buffer.
 */
#include "framework/app_context.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <cstring>
#include <utility>

#include "framework/asset_source.hpp"
#include "framework/glib_ptr.hpp"

namespace framework {

// The package-kind marker. The packaging step finds it by its prefix in the
// built executable and overwrites the last three letters; an executable that
// was never stamped says "UNK", which names no kind. `used` keeps the linker
// from dropping it, and it is read through a volatile pointer so that the
// compiler cannot fold the unstamped text into the code.
extern const char zd_package_kind_marker[PACKAGE_KIND_MARKER_SIZE + 1];
// 24 characters of prefix, 3 letters and the terminating NUL fill the 28 bytes. The extern
// declaration above gives this const external linkage, which it would not have by default.
[[gnu::used]] const char zd_package_kind_marker[PACKAGE_KIND_MARKER_SIZE + 1] =
    "__ZENTREL_PACKAGE_KIND__UNK";

// Defaulted here and not in the header, where AssetSource is only declared: the unique_ptr member
// needs the complete type to delete it.
AppContext::AppContext() = default;
AppContext::AppContext(AppContext&&) noexcept = default;
AppContext& AppContext::operator=(AppContext&&) noexcept = default;
AppContext::~AppContext() = default;

std::string_view package_kind_marker() {
  // Built on the first call and kept until the program ends, so the returned view stays valid.
  static const std::string text = [] {
    std::string out;
    const volatile char* p = zd_package_kind_marker;
    for (std::size_t i = 0; i < PACKAGE_KIND_MARKER_SIZE && p[i] != '\0'; ++i) {
      out += p[i];
    }
    return out;
  }();
  return text;
}

std::optional<PackageKind> package_kind_from_marker(std::string_view marker) {
  // The exact size is checked first, so the suffix below is always three letters long. The
  // unstamped "UNK" passes this test and then matches no kind.
  if (marker.size() != PACKAGE_KIND_MARKER_SIZE ||
      marker.substr(0, PACKAGE_KIND_PREFIX.size()) != PACKAGE_KIND_PREFIX) {
    return std::nullopt;
  }
  static constexpr std::array<std::pair<std::string_view, PackageKind>, 5> kKinds = {{
      {"DEB", PackageKind::Deb},
      {"RPM", PackageKind::Rpm},
      {"APP", PackageKind::AppImage},
      {"MSI", PackageKind::Msi},
      {"NSS", PackageKind::Nsis},
  }};
  const std::string_view suffix = marker.substr(PACKAGE_KIND_PREFIX.size());
  for (const auto& [letters, kind] : kKinds) {
    if (suffix == letters) {
      return kind;
    }
  }
  return std::nullopt;
}

std::optional<PackageKind> read_package_kind() {
  return package_kind_from_marker(package_kind_marker());
}

std::string_view package_kind_name(PackageKind kind) {
  switch (kind) {
    case PackageKind::Deb:
      return "Deb";
    case PackageKind::Rpm:
      return "Rpm";
    case PackageKind::AppImage:
      return "AppImage";
    case PackageKind::Msi:
      return "Msi";
    case PackageKind::Nsis:
      return "Nsis";
  }
  return "Unknown";
}

base::Result<RgbaImage> decode_icon(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                    std::uint32_t height) {
  // gdk-pixbuf scales only to sizes above zero.
  if (width == 0 || height == 0) {
    return base::make_error("an icon of no size", base::ErrorKind::InvalidData);
  }
  GPtr<GError> error;
  const GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  bool loaded =
      gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), out_arg(error)) != 0;
  loaded = loaded && gdk_pixbuf_loader_close(loader.get(), out_arg(error)) != 0;
  if (!loaded) {
    std::string text = error ? error->message : "the image does not decode";
    // A failed write skips the close above, and a loader has to be closed before its last
    // reference goes. The message was copied first, and no second error is wanted.
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return base::make_error(std::move(text), base::ErrorKind::InvalidData);
  }
  // The loader owns the decoded picture.
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (decoded == nullptr) {
    return base::make_error("the image does not decode", base::ErrorKind::InvalidData);
  }
  // FALSE means that no colour is made transparent; the call only ensures four channels, which the
  // row copy below depends on.
  const GObjectPtr<GdkPixbuf> with_alpha(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  // A null from the step before is passed on, so one check covers both allocations. The picture is
  // stretched to exactly width x height, without keeping its proportions.
  const GObjectPtr<GdkPixbuf> scaled(
      with_alpha == nullptr ? nullptr
                            : gdk_pixbuf_scale_simple(with_alpha.get(), static_cast<int>(width),
                                                      static_cast<int>(height), GDK_INTERP_HYPER));
  if (scaled == nullptr) {
    return base::make_error("out of memory while scaling the icon");
  }
  RgbaImage image{.width = width, .height = height, .rgba = {}};
  image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  const int stride = gdk_pixbuf_get_rowstride(scaled.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(scaled.get());
  // Rows are copied one by one because the pixbuf may pad them. At a width of 32, row 2 starts at
  // byte 256 of the output but at 2 * stride in the pixbuf.
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(image.rgba.data() + static_cast<std::size_t>(y) * width * 4,
                pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride),
                static_cast<std::size_t>(width) * 4);
  }
  return image;
}

}  // namespace framework
