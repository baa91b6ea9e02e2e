#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/semver.hpp"
#include "framework/acl.hpp"
#include "framework/image.hpp"

namespace framework {

class AssetSource;

// How the executable was packaged, as the packaging step stamped it.
enum class PackageKind { Deb, Rpm, AppImage, Msi, Nsis };

// An image of width x height pixels, 4 bytes per pixel in R, G, B, A order,
// rows top-down.
using RgbaImage = Image;

// The application's build-time settings. Settings not listed keep the
// framework's defaults.
struct AppConfig {
  std::string product_name;
  std::string binary_name;                // the main executable; read by packaging only
  std::optional<std::string> version;     // unset: the package version is the program's
  std::string identifier;                 // derives per-user folders and instance names
  std::string csp;                        // Content-Security-Policy base of built-in pages
  std::vector<std::string> capabilities;  // identifiers, in grant order
  bool global_api = true;                 // inject the page API scripts in every page
  std::string frontend_dir;               // built-in pages, relative to the config
  std::vector<std::string> bundle_icons;  // relative to the config; for packaging
  nlohmann::json plugins = nlohmann::json::object();  // plug-in name -> its settings
};

struct AppPackage {
  std::string name;
  base::SemVer version;
  std::string authors;
  std::string description;
  std::string_view package_name;
};

// The whole build-time context, built once before the application and then
// owned by it for the life of the process. Read-only after it is built.
struct AppContext {
  AppContext();
  AppContext(AppContext&&) noexcept;
  AppContext& operator=(AppContext&&) noexcept;
  ~AppContext();

  AppConfig config;
  AppPackage package;
  std::optional<RgbaImage> default_window_icon;  // absent when it could not be loaded
  AccessAuthority acl;
  std::unique_ptr<AssetSource> assets;               // the built-in pages
  std::vector<std::string_view> global_api_scripts;  // static texts, in injection order
};

// The package-kind marker: this prefix and three letters that the packaging
// step overwrites in the built executable ("DEB", "RPM", "APP", "MSI", "NSS").
inline constexpr std::string_view PACKAGE_KIND_PREFIX = "__ZENTREL_PACKAGE_KIND__";
inline constexpr std::size_t PACKAGE_KIND_MARKER_SIZE = 27;

// The marker text as it stands in this executable's read-only data.
std::string_view package_kind_marker();
// The kind a marker text names; nothing for an unstamped or malformed marker.
std::optional<PackageKind> package_kind_from_marker(std::string_view marker);
// The kind this executable was stamped with.
std::optional<PackageKind> read_package_kind();
// "Deb", "Rpm", "AppImage", "Msi", "Nsis".
std::string_view package_kind_name(PackageKind kind);

// Decodes a PNG (or any format the platform's image loader reads) into an
// RGBA image scaled to width x height.
base::Result<RgbaImage> decode_icon(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                    std::uint32_t height);

}  // namespace framework
