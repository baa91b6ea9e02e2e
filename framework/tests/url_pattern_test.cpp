/*
 * Tests UrlPattern, which supports literal text and "*" wildcards but no other pattern syntax. The
 * Web Platform Tests data covers the full syntax, so a small scanner first picks the entries that
 * stay within the supported part, and only those are parsed and matched. Two further tests use
 * tables of their own: one for what a granted origin does and does not cover, one for syntax that
 * parsing must refuse.
 */
#include "framework/url_pattern.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace framework {
namespace {

using nlohmann::json;

// Whether a constructor string uses only literal text, `*` wildcards and the
// delimiters of the URL itself: no named groups, regular expressions, group
// braces or modifiers.
bool uses_only_wildcards(std::string s) {
  const std::size_t scheme = s.find("://");
  if (scheme != std::string::npos) {
    s.erase(0, scheme + 3);
  }
  std::string rest;
  bool in_brackets = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      rest += "\\\\";
      // The escaped character is literal, so it is skipped together with its backslash and "\("
      // does not count as a group.
      ++i;
      continue;
    }
    if (c == '[') {
      // An IPv6 address, not a group name inside brackets.
      const std::size_t close = s.find(']', i);
      // The first character that cannot belong to an address must be the closing bracket itself.
      // In "[::1]" both positions are 4, which passes; in "[:name]" the "n" at 2 comes before the
      // bracket at 6, so the pattern is rejected.
      if (close == std::string::npos ||
          s.find_first_not_of("0123456789abcdefABCDEF:.", i + 1) < close) {
        return false;
      }
      // Keeps the colons inside the address from being checked as port delimiters.
      in_brackets = true;
    } else if (c == ']') {
      in_brackets = false;
    } else if (c == ':' && !in_brackets) {
      // A port delimiter: digits or a wildcard up to the path.
      std::size_t j = i + 1;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '*')) {
        ++j;
      }
      // In ":8080/" the scan stops at the slash, so this is a port. In ":id" it stops at once on a
      // letter, which means a named group. Stepping back to j - 1 lets the loop's own increment
      // land on the delimiter.
      if (j == s.size() || s[j] == '/' || s[j] == '?' || s[j] == '#') {
        i = j - 1;
        continue;
      }
      return false;
    } else if (c == '(' || c == ')' || c == '{' || c == '}' || c == '+') {
      // A lone "*" is not listed, as it is the one piece of pattern syntax allowed.
      return false;
    } else if (c == '?' && i > 0 && s[i - 1] == '*') {
      // After a wildcard "?" is a modifier; after other text, as in "foo?", it starts the query
      // and is fine.
      return false;
    }
  }
  return true;
}

std::string component_value(const UrlPattern& p, const std::string& name) {
  // The index is cast straight to UrlPattern::Component, so this order must follow that enum.
  static const std::vector<std::string> names = {"protocol", "username", "password", "hostname",
                                                 "port",     "pathname", "search",   "hash"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      return p.component(static_cast<UrlPattern::Component>(i));
    }
  }
  ADD_FAILURE() << "no component " << name;
  return {};
}

TEST(UrlPatternConformance, WildcardOnlyEntriesOfTheWebPlatformTests) {
  std::ifstream in(std::string(ZD_TESTDATA_DIR) + "/wpt/urlpatterntestdata.json");
  ASSERT_TRUE(in) << "test data missing";
  const json data = json::parse(in);
  int checked = 0;
  for (const json& entry : data) {
    const json& pattern = entry["pattern"];
    // Keeps entries made of one string, or of a pattern and a base URL. The empty test comes first
    // because pattern[0] is read later in the same condition.
    if (pattern.empty() || pattern.size() > 2 ||
        !std::all_of(pattern.begin(), pattern.end(), [](const json& p) { return p.is_string(); }) ||
        !uses_only_wildcards(pattern[0].get<std::string>())) {
      continue;
    }
    const std::string text = pattern[0].get<std::string>();
    std::optional<std::string> base;
    if (pattern.size() == 2) {
      base = pattern[1].get<std::string>();
    }
    SCOPED_TRACE(entry.dump());
    ++checked;
    const auto parsed = base ? UrlPattern::parse(text, *base) : UrlPattern::parse(text);
    // An entry without expected_obj yields null here, which is not "error", so it goes on to the
    // matching part.
    if (entry.value("expected_obj", json()) == "error") {
      EXPECT_FALSE(parsed.ok());
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    if (entry.contains("expected_obj")) {
      // The data names only some components; those it leaves out are not checked.
      for (const auto& [name, value] : entry["expected_obj"].items()) {
        EXPECT_EQ(component_value(*parsed, name), value.get<std::string>()) << name;
      }
    }
    for (const json& name : entry.value("exactly_empty_components", json::array())) {
      EXPECT_EQ(component_value(*parsed, name.get<std::string>()), "") << name;
    }
    const json& inputs = entry.value("inputs", json::array());
    // Inputs given as objects are skipped, because matches() is tested here with whole URLs.
    if (inputs.empty() || !inputs[0].is_string() || entry["expected_match"] == "error") {
      continue;
    }
    std::optional<base::Url> url;
    // A second input is the base against which the first one is resolved.
    if (inputs.size() == 2) {
      const auto base_url = base::Url::parse(inputs[1].get<std::string>());
      ASSERT_TRUE(base_url);
      url = base::Url::parse(inputs[0].get<std::string>(), &*base_url);
    } else {
      url = base::Url::parse(inputs[0].get<std::string>());
    }
    // A null expected_match means that the input must not match.
    const bool expected = !entry["expected_match"].is_null();
    // A URL that does not parse counts as no match, and the short circuit keeps it from being
    // dereferenced.
    EXPECT_EQ(url && parsed->matches(*url), expected);
  }
  // Guards against a filter or data change that skips nearly everything and still passes.
  EXPECT_GE(checked, 10);
  std::cout << checked << " entries checked\n";
}

struct MatchCase {
  std::string pattern;
  std::string url;
  bool matches;
};

TEST(UrlPattern, GrantPatternsMatchTheirOriginWithAnyPathAndQueryOnly) {
  // A query or fragment that the pattern leaves out matches anything, so "/foo" accepts "/foo?q".
  // Writing a bare "?" pins the query to empty, and so does going straight to a fragment, as
  // "/foo#x" does. A "*" also crosses slashes and dots, but "*.example.com" still needs the dot,
  // so "example.com" itself does not match. Default ports are equal to no port: 443 on either side
  // makes no difference for https.
  const std::vector<MatchCase> cases = {
      {"http://127.0.0.1:7823/*", "http://127.0.0.1:7823/", true},
      {"http://127.0.0.1:7823/*", "http://127.0.0.1:7823/?token=abc%20def", true},
      {"http://127.0.0.1:7823/*", "http://127.0.0.1:7823/chat/42?token=t#frag", true},
      {"http://127.0.0.1:7823/*", "http://127.0.0.1:7823", true},
      {"http://127.0.0.1:7823/*", "https://127.0.0.1:7823/", false},
      {"http://127.0.0.1:7823/*", "http://127.0.0.1:7824/", false},
      {"http://127.0.0.1:7823/*", "http://127.0.0.1:78230/", false},
      {"http://127.0.0.1:7823/*", "http://127.0.0.1.example:7823/", false},
      {"http://127.0.0.1:7823/*", "http://127.0.0.2:7823/", false},
      {"http://127.0.0.1:7823/*", "http://127.0.0.1/", false},
      // The URL parser's canonical forms reach the same host.
      {"http://127.0.0.1:7823/*", "http://0x7f.0.0.1:7823/x", true},
      {"http://127.0.0.1:7823/*", "http://2130706433:7823/", true},
      {"http://localhost:7823/*", "http://LOCALHOST:7823/", true},
      {"http://localhost:7823/*", "http://localhost.:7823/", false},
      {"http://localhost:7823/*", "http://localhost:7823.evil/", false},
      {"http://localhost:7823/*", "http://evil.com/http://localhost:7823/", false},
      {"https://localhost:7823/*", "https://localhost:7823/deep/path?token=x", true},
      {"https://localhost:7823/*", "wss://localhost:7823/", false},
      {"https://example.com/*", "https://example.com:443/a", true},
      {"https://example.com:443/*", "https://example.com/a", true},
      {"https://*.example.com/*", "https://a.b.example.com/", true},
      {"https://*.example.com/*", "https://example.com/", false},
      {"https://example.com/a*b", "https://example.com/a/x/b", true},
      {"https://example.com/a*b", "https://example.com/a/x/c", false},
      {"https://example.com/a\\*b", "https://example.com/a*b", true},
      {"https://example.com/a\\*b", "https://example.com/aXb", false},
      {"https://example.com/foo", "https://example.com/foo?q", true},
      {"https://example.com/foo?", "https://example.com/foo?q", false},
      {"https://example.com/foo?", "https://example.com/foo", true},
      {"https://example.com/foo#x", "https://example.com/foo#x", true},
      {"https://example.com/foo#x", "https://example.com/foo?a#x", false},
      {"http://127.0.0.1:7823/*", "not a url", false},
  };
  for (const auto& c : cases) {
    const auto p = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(p.ok()) << c.pattern << ": " << p.error().text;
    // Takes the overload for text, which parses the URL itself; "not a url" therefore gives false
    // rather than an error.
    EXPECT_EQ(p->matches(std::string_view(c.url)), c.matches) << c.pattern << " vs " << c.url;
  }
}

TEST(UrlPattern, SyntaxBeyondWildcardsIsRefusedWhenParsing) {
  // Besides groups and modifiers, these cover a space in the host, a port with a letter, a
  // backslash with nothing left to escape, and patterns with no scheme. The last kind fails
  // because no base is given; the two-argument parse() takes one.
  for (const std::string bad : {
           "https://example.com/:id",
           "https://example.com/(\\d+)",
           "https://example.com/{foo}?",
           "https://example.com/*?",
           "https://example.com/*+",
           "https://example.com/foo+",
           "https://exa mple.com/*",
           "https://example.com:80a/*",
           "https://example.com/foo\\",
           "/relative/*",
           "example.com/*",
           "",
       }) {
    EXPECT_FALSE(UrlPattern::parse(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace framework
