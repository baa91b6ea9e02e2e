/*
 * Decodes UTF-8 one character at a time and builds validation, replacement, trimming and character
 * searches on that step. Callers of decode_at advance by the length it returns, which is at least
 * one, so each scan ends even on broken input. Invalid bytes count as neither white space nor
 * control characters: trimming and removal keep them, lossy_utf8 replaces them and is_valid_utf8
 * refuses the text. The path functions choose between UTF-16 and byte strings at compile time, by
 * the path's own character type.
 */
#include "unicode_text.hpp"

#include <cstdint>
#include <type_traits>

namespace zentrel_desktop_core {
namespace {

// Lies above 0x10FFFF, the last code point, so no decoded character can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
  char32_t code_point;  // kInvalid for a maximal invalid subsequence
  std::size_t length;   // bytes consumed, at least one
};

// Decodes one character at `i`; an invalid sequence consumes its maximal
// valid prefix (at least one byte), as the Unicode Standard recommends for
// replacement.
Decoded decode_at(std::string_view s, std::size_t i) {
  // char may be signed; the range checks below need values from 0 to 255.
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  std::size_t need = 0;
  char32_t cp = 0;
  // These bounds apply to the second byte alone, and four first bytes narrow them below. Later
  // bytes use the full range 0x80 to 0xBF.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) {
      // A lower second byte would be an overlong form of a character below 0x800.
      lo = 0xA0;
    } else if (b0 == 0xED) {
      // A higher second byte would encode a surrogate, 0xD800 to 0xDFFF.
      hi = 0x9F;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) {
      // A lower second byte would be an overlong form of a character below 0x10000.
      lo = 0x90;
    } else if (b0 == 0xF4) {
      // A higher second byte would go past 0x10FFFF.
      hi = 0x8F;
    }
  } else {
    return {kInvalid, 1};
  }
  std::size_t k = 1;
  // On failure k is the number of bytes accepted so far, and the offending byte is left for the
  // next call: E2 82 41 stops at k = 2, and the "A" (41) is then decoded by itself.
  for (; k <= need; ++k) {
    if (i + k >= s.size()) {
      return {kInvalid, k};
    }
    std::uint8_t b = byte(i + k);
    std::uint8_t min = k == 1 ? lo : 0x80;
    std::uint8_t max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      return {kInvalid, k};
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, k};
}

// Does not check its input: cp must be at most 0x10FFFF and no surrogate, which the callers ensure
// beforehand.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// UTF-16 text (Windows paths) to UTF-8; unpaired surrogates are replaced or,
// when `strict`, make the result absent.
std::optional<std::string> utf16_to_utf8(std::wstring_view w, bool strict) {
  std::string out;
  for (std::size_t i = 0; i < w.size(); ++i) {
    auto unit = static_cast<char32_t>(static_cast<std::uint16_t>(w[i]));
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < w.size()) {
      auto next = static_cast<char32_t>(static_cast<std::uint16_t>(w[i + 1]));
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        // The extra ++i skips the second half.
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    // Reached by a high surrogate with no low one after it, or by a low one on its own. Only this
    // unit is consumed, so the one after it is still converted.
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      if (strict) {
        return std::nullopt;
      }
      unit = kReplacement;
    }
    append_utf8(out, unit);
  }
  return out;
}

}  // namespace

// This is the set of Unicode's White_Space property, so the zero width space U+200B is not in it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Decoded d = decode_at(text, i);
    if (d.code_point == kInvalid) {
      return false;
    }
    i += d.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Decoded d = decode_at(bytes, i);
    if (d.code_point == kInvalid) {
      append_utf8(out, kReplacement);
    } else {
      out.append(bytes.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  // The two start crossed, so text without a character to keep ends with begin >= end and gives an
  // empty view. For " ab " they become 1 and 3. Scanning forward throughout avoids having to find
  // character starts from the back.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    Decoded d = decode_at(text, i);
    if (d.code_point == kInvalid || !is_white_space(d.code_point)) {
      begin = std::min(begin, i);
      end = i + d.length;
    }
    i += d.length;
  }
  return begin >= end ? std::string_view{} : text.substr(begin, end - begin);
}

std::string remove_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Decoded d = decode_at(text, i);
    if (d.code_point == kInvalid || !is_white_space(d.code_point)) {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

bool has_white_space_or_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Decoded d = decode_at(text, i);
    if (d.code_point != kInvalid && (is_white_space(d.code_point) || is_control(d.code_point))) {
      return true;
    }
    i += d.length;
  }
  return false;
}

// The views point into text and are valid only as long as its bytes are. A final line feed adds no
// empty line: "a\r\nb\n" gives "a" and "b". A carriage return is dropped only before a line feed,
// so an unterminated last line keeps its own.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::optional<std::string> path_text(const std::filesystem::path& path) {
  const auto& native = path.native();
  if constexpr (std::is_same_v<std::filesystem::path::value_type, wchar_t>) {
    return utf16_to_utf8(native, true);
  } else {
    if (!is_valid_utf8(native)) {
      return std::nullopt;
    }
    return std::string(native);
  }
}

std::string path_text_lossy(const std::filesystem::path& path) {
  const auto& native = path.native();
  if constexpr (std::is_same_v<std::filesystem::path::value_type, wchar_t>) {
    // Without strict the conversion has no path that returns nothing, so the dereference is valid.
    return *utf16_to_utf8(native, false);
  } else {
    return lossy_utf8(native);
  }
}

std::filesystem::path path_from_text(std::string_view text) {
  // A char8_t string makes the path constructor read the text as UTF-8; on Windows a plain char
  // string would be read in the system's narrow encoding.
  return {std::u8string(text.begin(), text.end())};
}

}  // namespace zentrel_desktop_core
