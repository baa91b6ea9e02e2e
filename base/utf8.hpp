#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The replacement character U+FFFD written as UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, one replacement per
// maximal subpart, as the WHATWG Encoding Standard's UTF-8 decoder does.
std::string utf8_lossy(std::string_view text);

// Decodes the code point that starts at `pos` and moves `pos` past it. An
// ill-formed maximal subpart decodes as U+FFFD. `pos` must be before the end.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends `cp` as UTF-8; a surrogate or a value above U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// Decodes %XX escapes to bytes; a '%' not followed by two hexadecimal digits
// stays as it is.
std::string percent_decode(std::string_view text);

// Appends byte `b` as "%" and two upper-case hexadecimal digits.
void append_percent_encoded(std::string& out, unsigned char b);

// The value of one hexadecimal digit, either case; -1 for any other byte.
int hex_value(char c);

}  // namespace base
