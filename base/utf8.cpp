/*
 * Reads, checks, repairs and writes UTF-8, and converts between bytes and their hexadecimal
 * escapes. One strict decoder handles a single sequence; validation, lossy copying and code point
 * stepping all advance by the length it reports, which is at least 1 even for bad input, so their
 * loops cannot stall. The percent functions work on plain bytes, so decoded text may be ill-formed
 * UTF-8 until it is checked or repaired.
 */
#include "base/utf8.hpp"

namespace base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the well-formed sequence at `pos`, or of the maximal subpart of an
// ill-formed one (at least 1), and its value when well-formed.
struct Decoded {
  std::size_t length = 1;
  bool valid = false;
  char32_t value = kReplacement;
};

Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) {
    return {.length = 1, .valid = true, .value = lead};
  }
  std::size_t needed = 0;
  char32_t value = 0;
  // Range allowed for the next byte. Only the second byte is ever narrowed: E0 and F0 raise the
  // lower bound to bar overlong forms, ED and F4 cut the upper one to bar surrogates and values
  // above U+10FFFF.
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    value = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    value = lead & 0x0FU;
    if (lead == 0xE0) {
      lower = 0xA0;
    } else if (lead == 0xED) {
      upper = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    value = lead & 0x07U;
    if (lead == 0xF0) {
      lower = 0x90;
    } else if (lead == 0xF4) {
      upper = 0x8F;
    }
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF cannot begin a sequence, so one byte is
    // consumed as invalid.
    return {};
  }
  std::size_t length = 1;
  for (std::size_t i = 0; i < needed; ++i) {
    if (pos + length >= text.size()) {
      return {.length = length};
    }
    const auto b = static_cast<unsigned char>(text[pos + length]);
    // The offending byte is left out of the length and is read again as a possible start: E2 82 41
    // gives one invalid part of length 2, then "A".
    if (b < lower || b > upper) {
      return {.length = length};
    }
    lower = 0x80;
    upper = 0xBF;
    value = (value << 6U) | (b & 0x3FU);
    ++length;
  }
  return {.length = length, .valid = true, .value = value};
}

}  // namespace

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Decoded d = decode_at(text, pos);
    if (!d.valid) {
      return false;
    }
    pos += d.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      out.push_back(text[pos]);
      ++pos;
      continue;
    }
    const Decoded d = decode_at(text, pos);
    if (d.valid) {
      out.append(text.substr(pos, d.length));
    } else {
      out.append(kReplacementCharacter);
    }
    pos += d.length;
  }
  return out;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const Decoded d = decode_at(text, pos);
  pos += d.length;
  return d.value;
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    cp = kReplacement;
  }
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0U | (cp >> 6U)));
    out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
    out.push_back(static_cast<char>(0xE0U | (cp >> 12U)));
    out.push_back(static_cast<char>(0x80U | ((cp >> 6U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
  } else {
    out.push_back(static_cast<char>(0xF0U | (cp >> 18U)));
    out.push_back(static_cast<char>(0x80U | ((cp >> 12U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | ((cp >> 6U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Output is not scanned again, so "%2541" becomes "%41". Both digits must lie inside the text,
    // so a trailing "%4" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void append_percent_encoded(std::string& out, unsigned char b) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4U]);
  out.push_back(kHex[b & 0x0FU]);
}

}  // namespace base
