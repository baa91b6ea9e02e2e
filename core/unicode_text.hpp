#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Small text helpers over UTF-8 that the parsers of the backend's files and
// answers share. Bytes that are not valid UTF-8 are never white space and
// never control characters.
namespace zentrel_desktop_core {

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// General category Cc: U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);

bool is_valid_utf8(std::string_view text);
// The text with each maximal invalid subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Trims Unicode white space at both ends.
std::string_view trim_white_space(std::string_view text);
// Removes every Unicode white-space character.
std::string remove_white_space(std::string_view text);
// Whether any character is Unicode white space or a control character.
bool has_white_space_or_control(std::string_view text);

// Splits at line feeds; each line that ended in a line feed loses it and one
// carriage return before it. A trailing line feed makes no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);
// The last `count` lines of `text`, joined by line feeds.
std::string last_lines(std::string_view text, std::size_t count);

// A path as UTF-8 text; nothing when it is not valid Unicode.
std::optional<std::string> path_text(const std::filesystem::path& path);
// A path as UTF-8 text, U+FFFD in place of what cannot be represented.
std::string path_text_lossy(const std::filesystem::path& path);
// The path that UTF-8 text names.
std::filesystem::path path_from_text(std::string_view text);

}  // namespace zentrel_desktop_core
