/*
 * Checks parsing, printing and ordering of semantic versions. Parsing is strict and yields an
 * empty optional for anything malformed; a valid version must print back exactly as it was
 * written. Ordering is checked over all pairs of an ascending list, and build metadata is shown to
 * be kept in the text yet ignored in comparisons.
 */
#include "base/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

TEST(SemVer, ParsesValidVersionsAndPrintsThemBack) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  // Leading zeros are refused in numeric pre-release identifiers but allowed in build ones, hence
  // "007", and in identifiers with a letter, hence "0A". The largest 64-bit number,
  // 18446744073709551615, still fits a version field. Pre-release identifiers are kept as strings,
  // so a number of 23 digits is valid there.
  const Case cases[] = {
      {"0.0.0", 0, 0, 0, {}, {}},
      {"1.2.3", 1, 2, 3, {}, {}},
      {"10.20.30", 10, 20, 30, {}, {}},
      {"1.0.0-alpha", 1, 0, 0, {"alpha"}, {}},
      {"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, {}},
      {"1.0.0-0.3.7", 1, 0, 0, {"0", "3", "7"}, {}},
      {"1.0.0-x.7.z.92", 1, 0, 0, {"x", "7", "z", "92"}, {}},
      {"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, {}},
      {"1.0.0-0A.is.legal", 1, 0, 0, {"0A", "is", "legal"}, {}},
      {"1.0.0+20130313144700", 1, 0, 0, {}, {"20130313144700"}},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}},
      {"1.0.0+21AF26D3----117B344092BD", 1, 0, 0, {}, {"21AF26D3----117B344092BD"}},
      {"1.2.3-rc.1+build.007", 1, 2, 3, {"rc", "1"}, {"build", "007"}},
      {"18446744073709551615.0.0", 18446744073709551615ULL, 0, 0, {}, {}},
      {"1.0.0-99999999999999999999999", 1, 0, 0, {"99999999999999999999999"}, {}},
  };
  for (const Case& c : cases) {
    const auto v = SemVer::parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(SemVer, RefusesAnythingNotStrictlyValid) {
  // 18446744073709551616 is one more than 64 bits can hold and must be refused, not wrapped round
  // to 0. "1.2.3-a.00" fails for its leading zero although the identifier before it is a word.
  const char* const cases[] = {
      "",
      "1",
      "1.2",
      "1.2.3.4",
      "v1.2.3",
      " 1.2.3",
      "1.2.3 ",
      "1.2.3\n",
      "01.2.3",
      "1.02.3",
      "1.2.03",
      "-1.2.3",
      "+1.2.3",
      "1.-2.3",
      "1..3",
      "1.2.",
      ".2.3",
      "1.2.3-",
      "1.2.3+",
      "1.2.3-+",
      "1.2.3-a..b",
      "1.2.3-a.",
      "1.2.3+a..b",
      "1.2.3-01",
      "1.2.3-a.00",
      "1.2.3-a_b",
      "1.2.3+a_b",
      "1.2.3-\xC3\xA9",
      "1.2.3+a+b",
      "a.b.c",
      "1.2.3a",
      "18446744073709551616.0.0",
      "99999999999999999999999.0.0",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(SemVer::parse(text).has_value()) << text;
  }
}

TEST(SemVer, OrdersAsTheStandardSays) {
  // Each entry is strictly less than the next.
  const char* const ascending[] = {
      "0.9.9",
      "1.0.0-0",
      "1.0.0-2",
      "1.0.0-10",
      "1.0.0-99999999999999999999",
      "1.0.0-100000000000000000000",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.1",
      "1.1.0",
      "1.10.0",
      "2.0.0",
      "10.0.0",
  };
  // Comparing each pair in both directions, and each entry with itself, also catches an order that
  // is not symmetric. The indices stand in for the expected result: "1.0.0-2" comes before
  // "1.0.0-10" because numeric identifiers compare by value, and the 20-digit one before the
  // 21-digit one although neither fits 64 bits.
  const std::size_t n = std::size(ascending);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const auto a = SemVer::parse(ascending[i]);
      const auto b = SemVer::parse(ascending[j]);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(*a <=> *b, i <=> j) << ascending[i] << " vs " << ascending[j];
      EXPECT_EQ(*a == *b, i == j) << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(SemVer, BuildMetadataTakesNoPartInOrderOrEquality) {
  EXPECT_EQ(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b"));
  EXPECT_EQ(*SemVer::parse("1.0.0-rc.1+x"), *SemVer::parse("1.0.0-rc.1"));
  // The pre-release decides here; if build metadata took part, "zzz" against "aaa" would turn the
  // order round.
  EXPECT_LT(*SemVer::parse("1.0.0-rc.1+zzz"), *SemVer::parse("1.0.0+aaa"));
}

}  // namespace
}  // namespace base
