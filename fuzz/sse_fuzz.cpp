// The event stream splitter must give the same events however the body is
// cut into pieces, and never crash on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/feed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  // The first two bytes seed the piece sizes; the rest is the body.
  std::uint32_t seed = data[0] | (static_cast<std::uint32_t>(data[1]) << 8);
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  zentrel_desktop_core::SseParser whole;
  const std::vector<std::string> expected = whole.push(body);

  zentrel_desktop_core::SseParser pieces;
  std::vector<std::string> got;
  std::size_t at = 0;
  while (at <= body.size()) {
    seed = seed * 1103515245U + 12345U;
    // Mostly tiny pieces, sometimes empty ones, now and then a large one.
    const std::size_t n = (seed >> 16) % 8 == 0 ? (seed >> 8) % 512 : (seed >> 16) % 4;
    for (std::string& text : pieces.push(body.substr(at, n))) {
      got.push_back(std::move(text));
    }
    if (at == body.size()) {
      break;
    }
    at += n;
    if (at > body.size()) {
      at = body.size();
    }
  }
  if (got != expected) {
    std::abort();
  }
  for (const std::string& text : expected) {
    if (text.size() > zentrel_desktop_core::SseParser::kMaxEventBytes) {
      std::abort();
    }
  }
  return 0;
}
