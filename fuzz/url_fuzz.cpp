// Url::parse with and without a base. A parsed URL's serialization must parse
// again to the same serialization, since the serializer's output is itself a
// valid absolute URL string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.hpp"

namespace {

void check_round_trip(const base::Url& url) {
  const std::string href = url.href();
  const auto again = base::Url::parse(href);
  if (!again || again->href() != href) {
    std::abort();
  }
  // The getters and the origin must hold up for anything that parsed.
  (void)url.origin();
  (void)url.host();
  (void)url.search();
  (void)url.port_or_default();
  if (url.query()) {
    (void)base::form_urlencode(base::form_urldecode(*url.query()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Text before the first newline is the base, when there is a newline.
  const std::size_t newline = text.find('\n');
  if (newline == std::string_view::npos) {
    if (const auto url = base::Url::parse(text)) {
      check_round_trip(*url);
    }
    return 0;
  }
  const auto base_url = base::Url::parse(text.substr(0, newline));
  const std::string_view input = text.substr(newline + 1);
  if (base_url) {
    check_round_trip(*base_url);
  }
  if (const auto url = base::Url::parse(input, base_url ? &*base_url : nullptr)) {
    check_round_trip(*url);
  }
  return 0;
}
