#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace base {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// One-shot digests of a byte string.
Sha1Digest sha1(std::span<const std::uint8_t> bytes);
Sha1Digest sha1(std::string_view bytes);
Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// Hexadecimal text of bytes, two digits per byte, no separators.
std::string hex_upper(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Base64 of RFC 4648 with the standard alphabet and "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict decoding: the standard alphabet only, padding required where the
// length needs it, and no stray bits in the last character. The error text
// says what is wrong and where.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace base
