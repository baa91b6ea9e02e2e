#include "core/unicode_text.hpp"

#include <gtest/gtest.h>

namespace zentrel_desktop_core {
namespace {

TEST(UnicodeText, TrimsOnlyWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},
      {"\xE2\x80\xA8\xC2\x85"
       "a\xE3\x80\x80",
       "a"},  // U+2028, U+0085, U+3000
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},                           // U+200B is not white space
      {"\xff a \xff", "\xff a \xff"},  // invalid bytes are kept
      {" \xE2\x80 ", "\xE2\x80"},      // a truncated sequence too
      {"\t\n\v\f\r ", ""},
      {"", ""},
  };
  for (const auto& [text, trimmed] : cases) {
    EXPECT_EQ(trim_white_space(text), trimmed) << text;
  }
  EXPECT_EQ(remove_white_space(" a\xC2\xA0"
                               "b\r\nc\xff "),
            "abc\xff");
}

TEST(UnicodeText, SplitsLinesLikeTheFileFormatsNeed) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(split_lines("a\nb\r\nc"), (Lines{"a", "b", "c"}));
  EXPECT_EQ(split_lines("a\n\nb\n"), (Lines{"a", "", "b"}));
  EXPECT_EQ(split_lines("a\r\r\n"), (Lines{"a\r"}));  // only one carriage return goes
  EXPECT_EQ(split_lines("a\r"), (Lines{"a\r"}));
  EXPECT_EQ(split_lines(""), Lines{});
  EXPECT_EQ(split_lines("\n"), (Lines{""}));
}

TEST(UnicodeText, PathsAsText) {
  EXPECT_EQ(path_text(path_from_text("/h\xC3\xA9/z")), "/h\xC3\xA9/z");
  EXPECT_EQ(path_from_text("/h\xC3\xA9/z"), std::filesystem::path(u8"/h\u00e9/z"));
#ifndef _WIN32
  // Only POSIX paths can hold bytes that are not UTF-8.
  EXPECT_EQ(path_text(std::filesystem::path("/a\xff/z")), std::nullopt);
  EXPECT_EQ(path_text_lossy(std::filesystem::path("/a\xff\xfe/z")), "/a\xEF\xBF\xBD\xEF\xBF\xBD/z");
#endif
}

}  // namespace
}  // namespace zentrel_desktop_core
