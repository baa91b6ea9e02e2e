#pragma once

#include <cstdint>
#include <vector>

namespace framework {

// An image as plain pixels: rows top-down, 4 bytes per pixel (R, G, B, A).
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

}  // namespace framework
