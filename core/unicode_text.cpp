/*
 * Converts paths to and from UTF-8 and trims, filters and splits UTF-8 text. The white-space
 * helpers share one loop that decodes a character at a time and reports its byte range, so they
 * cut only at character boundaries. Trimming and line splitting return views into the caller's
 * text, which must outlive them; the other text results are new strings.
 */
#include "core/unicode_text.hpp"

#include <algorithm>
#include <cstdint>

#include "base/utf8.hpp"

namespace zentrel_desktop_core {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// UTF-16 text (Windows paths) to UTF-8; unpaired surrogates are replaced or,
// when `strict`, make the result absent.
[[maybe_unused]] std::optional<std::string> utf16_to_utf8(std::wstring_view w, bool strict) {
  std::string out;
  for (std::size_t i = 0; i < w.size(); ++i) {
    // Keeps exactly 16 bits, because the width and sign of wchar_t depend on the platform.
    auto unit = static_cast<char32_t>(static_cast<std::uint16_t>(w[i]));
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < w.size()) {
      auto next = static_cast<char32_t>(static_cast<std::uint16_t>(w[i + 1]));
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        base::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    // Also catches a high surrogate that ends the text or has no low one after it.
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      if (strict) {
        return std::nullopt;
      }
      unit = kReplacement;
    }
    base::append_utf8(out, unit);
  }
  return out;
}

// A path's native string is wide on Windows and narrow elsewhere, so overload resolution picks one
// of these two and the other goes unused.
[[maybe_unused]] std::optional<std::string> native_text(const std::wstring& native, bool strict) {
  return utf16_to_utf8(native, strict);
}

[[maybe_unused]] std::optional<std::string> native_text(const std::string& native, bool strict) {
  if (base::is_valid_utf8(native)) {
    return native;
  }
  if (strict) {
    return std::nullopt;
  }
  return base::utf8_lossy(native);
}

// Calls `f(start, length, code_point)` for each character; an ill-formed
// sequence arrives as U+FFFD, which is neither white space nor a control.
template <class F>
void for_each_char(std::string_view text, F f) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t cp = base::next_code_point(text, i);
    f(start, i - start, cp);
  }
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_valid_utf8(std::string_view text) { return base::is_valid_utf8(text); }

std::string lossy_utf8(std::string_view bytes) { return base::utf8_lossy(bytes); }

std::string_view trim_white_space(std::string_view text) {
  // Starting with begin past end makes text with no visible character, or none at all, come out
  // empty.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for_each_char(text, [&](std::size_t start, std::size_t length, char32_t cp) {
    if (!is_white_space(cp)) {
      begin = std::min(begin, start);
      end = start + length;
    }
  });
  return begin >= end ? std::string_view{} : text.substr(begin, end - begin);
}

std::string remove_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&](std::size_t start, std::size_t length, char32_t cp) {
    if (!is_white_space(cp)) {
      out.append(text.substr(start, length));
    }
  });
  return out;
}

bool has_white_space_or_control(std::string_view text) {
  bool found = false;
  for_each_char(text, [&](std::size_t, std::size_t, char32_t cp) {
    found = found || is_white_space(cp) || is_control(cp);
  });
  return found;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, lf);
    // Takes off one carriage return only, so "a\r\r\n" yields "a\r".
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::string last_lines(std::string_view text, std::size_t count) {
  if (count == 0) {
    return {};
  }
  auto lines = split_lines(text);
  // The test keeps the unsigned subtraction from wrapping when there are fewer lines than asked
  // for.
  std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) {
      out.push_back('\n');
    }
    out.append(lines[i]);
  }
  return out;
}

std::optional<std::string> path_text(const std::filesystem::path& path) {
  return native_text(path.native(), true);
}

std::string path_text_lossy(const std::filesystem::path& path) {
  // Dereferencing is fine because the conversion returns nothing only when strict.
  return *native_text(path.native(), false);
}

std::filesystem::path path_from_text(std::string_view text) {
  // The char8_t string tells the path that its input is UTF-8; plain char would be read in the
  // platform's narrow encoding.
  return {std::u8string(text.begin(), text.end())};
}

}  // namespace zentrel_desktop_core
