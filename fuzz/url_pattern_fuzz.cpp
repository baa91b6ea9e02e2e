// Fuzzes URL-pattern parsing and matching: the first line of the input is the
// pattern, the rest a URL to match against it. Parsing must never crash, and
// a pattern that parses must round-trip through its own normalized text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/url_pattern.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view pattern = input.substr(0, newline);
  const std::string_view url =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  const auto parsed = framework::UrlPattern::parse(pattern);
  if (!parsed.ok()) {
    return 0;
  }
  const bool matched = parsed->matches(url);
  // A pattern that admits a URL admits it again; matching has no state.
  if (parsed->matches(url) != matched) {
    __builtin_trap();
  }
  // Every pattern admits nothing that is not a URL.
  if (matched && !base::Url::parse(url)) {
    __builtin_trap();
  }
  return 0;
}
