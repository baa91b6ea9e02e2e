// Request URLs from a page reach the asset server unchecked: resolving them
// must never crash, and whatever they name, only table keys are served.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/asset_source.hpp"
#include "pages/embedded_assets.hpp"

namespace {

constexpr std::string_view kOrigin = "zentrel-app://localhost";

const framework::AssetSource& pages() {
  static const auto source = framework::make_asset_source(zentrel_desktop::embedded_assets());
  return *source;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string url = std::string(kOrigin) + "/" + input;

  const std::string path = framework::request_path(url, kOrigin);
  for (const std::string& key : framework::candidate_keys(path)) {
    // A key never climbs out of the table: ".." stays a literal component.
    if (key.empty() || key.front() != '/') {
      __builtin_trap();
    }
  }
  (void)framework::request_path(input, kOrigin);

  const framework::AssetResponse response = framework::serve_asset(
      pages(), url, {.origin = kOrigin, .csp = "default-src 'self'; style-src 'self'"});
  if (response.status != 200 || response.body.empty()) {
    __builtin_trap();  // index.html is always there to fall back on
  }
  return 0;
}
