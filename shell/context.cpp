/*
 * Builds the application context the framework starts from. create_context gathers app_config, the
 * page assets, the window icon, the parsed package version, the access table and the global API
 * scripts into one AppContext. app_config in turn takes the capability identifiers from
 * capabilities() and nests updater_config under the plugin name "updater". The constants below
 * feed both the config and the package record, so an identity change is made in one place.
 */
#include "shell/context.hpp"

#include <utility>

#include "framework/asset_source.hpp"
#include "framework/page_scripts.hpp"
#include "shell/capabilities.hpp"
#include "shell/updater_settings.hpp"

namespace zentrel_desktop {

namespace {

constexpr std::string_view kProductName = "Zentrel Desktop";
constexpr std::string_view kBinaryName = "zentrel-desktop";
constexpr std::string_view kIdentifier = "com.zentrel.desktop";
// Must stay a valid semantic version, since create_context parses it and fails otherwise; the
// error text there spells the number out again.
constexpr std::string_view kVersion = "0.30.0";
constexpr std::string_view kPackageName = "zentrel-desktop";
// Inline styles and data: images are allowed, inline scripts are not. The two literals join into
// one string, so the space after the last 'self' has to stay.
constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:";

}  // namespace

nlohmann::json updater_config() {
  nlohmann::json config = nlohmann::json::object();
  config["endpoints"] = nlohmann::json::array({std::string(kUpdaterEndpoint)});
  config["pubkey"] = std::string(kUpdaterPubkey);
  config["windows"] = {{"installMode", "passive"}};
  return config;
}

std::string_view app_version() { return kVersion; }

framework::AppConfig app_config() {
  framework::AppConfig config;
  config.product_name = kProductName;
  config.binary_name = kBinaryName;
  config.identifier = kIdentifier;
  config.csp = kCsp;
  for (const auto& capability : capabilities()) {
    config.capabilities.push_back(capability.identifier);
  }
  config.global_api = true;
  config.frontend_dir = "../ui";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  config.plugins = nlohmann::json::object();
  config.plugins["updater"] = updater_config();
  return config;
}

base::Result<framework::AppContext> create_context(const framework::AssetTable& assets) {
  framework::AppContext context;
  context.config = app_config();
  context.assets = framework::make_asset_source(assets);
  // May come back empty, which does not stop the context from being built.
  context.default_window_icon = load_default_window_icon();

  auto version = base::SemVer::parse(kVersion);
  if (!version) {
    return base::make_error("the package version \"0.30.0\" does not parse",
                            base::ErrorKind::InvalidData);
  }
  context.package = framework::AppPackage{
      .name = std::string(kProductName),
      .version = std::move(*version),
      .authors = "",
      .description = "",
      .package_name = kPackageName,
  };

  // An error from access_authority() leaves the function here, so a context without its access
  // table is never returned.
  ZD_TRY_ASSIGN(context.acl, access_authority());

  for (const std::string& script : framework::global_api_scripts()) {
    context.global_api_scripts.emplace_back(script);
  }
  return context;
}

}  // namespace zentrel_desktop
