/*
 * Turns bytes into hexadecimal and Base64 text, decodes Base64 strictly, and lets the digests take
 * a string view. The string overloads of sha1 and sha256 only view the characters as bytes and
 * call the span overloads, which are defined per platform. base64_decode() checks symbols, length
 * and padding before it builds output, and the last symbol's spare bits after it; a failure is
 * reported as InvalidData.
 */
#include "base/digest.hpp"

#include <fmt/format.h>

namespace base {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet: 0 to 63 for a Base64 symbol, -1 for any other character, '=' included.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

std::string hex(std::span<const std::uint8_t> bytes, std::string_view digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

Error invalid(std::string text) { return make_error(std::move(text), ErrorKind::InvalidData); }

std::string describe_byte(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x21 && u < 0x7F) {
    return fmt::format("'{}'", c);
  }
  return fmt::format("byte 0x{:02X}", u);
}

}  // namespace

Sha1Digest sha1(std::string_view bytes) {
  return sha1(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Digest sha256(std::string_view bytes) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string hex_upper(std::span<const std::uint8_t> bytes) {
  return hex(bytes, "0123456789ABCDEF");
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  return hex(bytes, "0123456789abcdef");
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Each started group of three bytes becomes four characters: 4 bytes reserve (4 + 2) / 3 * 4 =
  // 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two symbols, the second ending in four zero bits: 0x4D gives the values 19
    // and 16, so "TQ==".
    std::uint32_t v = bytes[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Padding may only close the last group of four, so the position of the
  // first "=" decides how many symbols carry data.
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') {
    --data_len;
  }
  // Runs before the length check, so an '=' in the middle is reported as an invalid symbol with
  // its offset. It also ensures that sextet() cannot return -1 in the decoding loop.
  for (std::size_t i = 0; i < data_len; ++i) {
    if (sextet(text[i]) < 0) {
      return invalid(fmt::format("invalid symbol {} at offset {}", describe_byte(text[i]), i));
    }
  }
  std::size_t pad = text.size() - data_len;
  if (text.size() % 4 != 0) {
    return invalid(fmt::format("invalid length {}: not a multiple of 4", text.size()));
  }
  if (pad > 2 || (pad > 0 && data_len % 4 < 2)) {
    return invalid(fmt::format("invalid padding at offset {}", data_len));
  }

  std::vector<std::uint8_t> out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    // acc is not cleared: old bits shift out at the top and only the low `bits` bits are still
    // pending. For "TQ==" the second symbol brings the count to 12, the byte 0x4D is written and
    // four zero bits remain; "TR==" would leave 0001 and be refused.
    acc = (acc << 6) | static_cast<std::uint32_t>(sextet(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits of the last symbol must be zero, or two encodings would
  // decode to the same bytes.
  if (bits > 0 && (acc & ((1U << bits) - 1)) != 0) {
    return invalid(fmt::format("invalid last symbol {} at offset {}: stray bits",
                               describe_byte(text[data_len - 1]), data_len - 1));
  }
  return out;
}

}  // namespace base
