/*
 * Checks that case mapping and case-blind comparison touch only the ASCII letters, so that digits,
 * punctuation and the bytes of UTF-8 sequences come through unchanged.
 */
#include "base/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(Ascii, MapsOnlyTheLettersAToZ) {
  struct Case {
    char c, lower, upper;
  };
  // The neighbours of both letter ranges, and bytes a Latin-1 locale would map.
  const Case cases[] = {
      {'@', '@', '@'}, {'A', 'a', 'A'},          {'Z', 'z', 'Z'},          {'[', '[', '['},
      {'`', '`', '`'}, {'a', 'a', 'A'},          {'z', 'z', 'Z'},          {'{', '{', '{'},
      {'0', '0', '0'}, {'\xC0', '\xC0', '\xC0'}, {'\xE0', '\xE0', '\xE0'}, {'\xFD', '\xFD', '\xFD'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_lower(c.c), c.lower) << static_cast<int>(c.c);
    EXPECT_EQ(ascii_upper(c.c), c.upper) << static_cast<int>(c.c);
  }
  EXPECT_EQ(ascii_lower("LLVMpipe \xC3\x89-I"), "llvmpipe \xC3\x89-i");
  EXPECT_EQ(ascii_upper("ab:cd \xC3\xA9-i"), "AB:CD \xC3\xA9-I");
}

TEST(Ascii, ComparesIgnoringAsciiCaseOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // '@' and '`', like '[' and '{', differ only in bit 0x20, just as a letter differs from its
  // other case. A comparison that merely masks that bit would call them equal. The same holds for
  // the second bytes 0x89 and 0xA9 in the last row.
  const Case cases[] = {
      {"%2E", "%2e", true},
      {"HTTPS", "https", true},
      {"", "", true},
      {"ab", "abc", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equals_ignore_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace base
