#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "framework/app_context.hpp"

namespace framework {
struct AssetTable;
}

namespace zentrel_desktop {

// The build's settings: identity, policy, capabilities, pages, icons and the
// updater's configuration.
framework::AppConfig app_config();

// The updater's settings: {"endpoints": [url], "pubkey": text, "windows":
// {"installMode": "passive"}}. Endpoint and key are build settings; the
// placeholders of a build that sets neither make every update check fail.
nlohmann::json updater_config();

// The program's own version, "0.30.0".
std::string_view app_version();

// The side of the default window icon from the system's large-icon metric;
// a metric below 1 means 32.
std::uint32_t large_icon_side(int metric);

// The embedded window icon as an RGBA image of the large-icon size; nothing,
// after a logged warning, when it does not decode.
std::optional<framework::RgbaImage> load_default_window_icon();

// The whole application context; `assets` is kept behind the framework's
// asset source. Fails only when a built-in constant (the package version, a
// window or URL pattern of the access table) does not parse.
base::Result<framework::AppContext> create_context(const framework::AssetTable& assets);

}  // namespace zentrel_desktop
