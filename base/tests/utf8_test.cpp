/*
 * Checks UTF-8 validation, lossy decoding, conversion between code points and bytes, and percent
 * coding. Ill-formed input is replaced with U+FFFD, one for each maximal subpart, and a table
 * gives the expected number of marks. The code point tests write with append_utf8 and read back
 * with next_code_point, which moves a position through the text.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

struct Case {
  std::string bytes;
  bool valid;
  std::string lossy;  // with U+FFFD written as "?"
};

// Makes the expected strings readable by writing each replacement character as '?'. A real '?' in
// the input would look the same in the result, so the cases must not contain one.
std::string with_marks(std::string text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    if (text.compare(pos, kReplacementCharacter.size(), kReplacementCharacter) == 0) {
      out.push_back('?');
      pos += kReplacementCharacter.size();
    } else {
      out.push_back(text[pos++]);
    }
  }
  return out;
}

TEST(Utf8, ValidityAndLossyDecodingByMaximalSubparts) {
  // A subpart is the longest run of bytes that could still begin a valid sequence. E2 82 lacks
  // only its third byte, so it gives one mark. In E0 80 AF the 80 cannot follow E0, which needs A0
  // to BF there, so each of the three bytes gets its own mark.
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {std::string("nul\0inside", 10), true, std::string("nul\0inside", 10)},
      {"\xC2\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80", true, "\xC2\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", true, "?"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\x80", false, "?"},
      {"\xBF\x80", false, "??"},
      {"\xC0\xAF", false, "??"},            // overlong '/'
      {"\xC1\xBF", false, "??"},            // overlong
      {"\xE0\x80\xAF", false, "???"},       // overlong, second byte out of range
      {"\xED\xA0\x80", false, "???"},       // surrogate U+D800
      {"\xF4\x90\x80\x80", false, "????"},  // above U+10FFFF
      {"\xF5\x80", false, "??"},
      {"\xFF", false, "?"},
      {"a\xE2\x82", false, "a?"},  // truncated at the end: one subpart
      {"\xE2\x82z", false, "?z"},
      {"\xF0\x9F\x98", false, "?"},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", false, "?\xF0\x9F\x98\x80"},
      {"\xE2\x28\xA1", false, "?(?"},
      {"\xC3", false, "?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(with_marks(utf8_lossy(c.bytes)), c.lossy) << testing::PrintToString(c.bytes);
    // Lossy decoding must give valid text whatever the input was.
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
  }
}

TEST(Utf8, CodePointsRoundTrip) {
  // The points sit on the edges where the encoded length changes, such as 0x7F and 0x80 or 0xFFFF
  // and 0x10000, and on either side of the surrogate range.
  const std::vector<char32_t> points = {0x0,    0x41,   0x7F,   0x80,    0x7FF,   0x800,   0xD7FF,
                                        0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  std::string text;
  for (const char32_t cp : points) {
    append_utf8(text, cp);
  }
  EXPECT_TRUE(is_valid_utf8(text));
  std::vector<char32_t> decoded;
  // next_code_point takes pos by reference and moves it past what it read, which is the only thing
  // that advances this loop.
  for (std::size_t pos = 0; pos < text.size();) {
    decoded.push_back(next_code_point(text, pos));
  }
  EXPECT_EQ(decoded, points);
}

TEST(Utf8, UnencodableCodePointsBecomeTheReplacementCharacter) {
  for (const char32_t cp :
       {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::string out;
    append_utf8(out, cp);
    EXPECT_EQ(out, kReplacementCharacter);
  }
  std::string bad = "\xE2\x82z";
  // The two bytes of the broken sequence are consumed as one unit, so pos goes from 0 to 2 and the
  // 'z' after them is not lost.
  std::size_t pos = 0;
  EXPECT_EQ(next_code_point(bad, pos), char32_t{0xFFFD});
  EXPECT_EQ(pos, 2U);
  EXPECT_EQ(next_code_point(bad, pos), char32_t{'z'});
}

TEST(Utf8, PercentDecodingKeepsStrayPercentSigns) {
  // A '%' without two hex digits after it is kept, and decoding goes on with the very next
  // character. In "%%41" the first '%' therefore stays, and the "%41" that follows becomes 'A'.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"a%20b", "a b"}, {"%e2%82%AC", "\xE2\x82\xAC"},
      {"%", "%"},      {"%4", "%4"},     {"%zz", "%zz"},
      {"%%41", "%A"},  {"100%", "100%"}, {"%00", std::string(1, '\0')},
      {"%FF", "\xFF"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(percent_decode(in), out) << in;
  }
  std::string encoded;
  // The values show that escapes have two digits, with a leading zero where needed, and that the
  // hex letters are upper case.
  for (const unsigned char b : {0x00, 0x20, 0x7F, 0xAB, 0xFF}) {
    append_percent_encoded(encoded, b);
  }
  EXPECT_EQ(encoded, "%00%20%7F%AB%FF");
}

}  // namespace
}  // namespace base
