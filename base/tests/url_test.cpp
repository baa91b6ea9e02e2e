/*
 * Tests the URL parser, its setters and the form encoding from three sides. Shared conformance
 * data gives the expected outcome for each entry, Node's URL gives a second opinion over a corpus,
 * and hand-written tables cover accessors, limits and ill-formed input. In each case a string,
 * with an optional base, goes through Url::parse, which returns an empty optional on failure, and
 * the getters of the result are compared as strings. The conformance text is repaired before the
 * JSON reader sees it, and known IDNA gaps are listed apart so that they do not fail the run.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/helpers.hpp"

namespace base {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The conformance data holds lone UTF-16 surrogates in \u escapes, which a
// JSON reader refuses. A browser hands such strings to the URL parser as
// U+FFFD, so the same replacement is made here before reading the JSON.
std::string replace_lone_surrogates(const std::string& json) {
  const auto hex_at = [&](std::size_t i) -> long {
    if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u') {
      return -1;
    }
    return std::strtol(json.substr(i + 2, 4).c_str(), nullptr, 16);
  };
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '\\') {
      out.push_back(json[i]);
      continue;
    }
    const long unit = hex_at(i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate is valid only if a low one follows at once, six characters further on.
      const long next = hex_at(i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // Both escapes, twelve characters, are copied as they stand. The index moves by 11 because
        // the loop adds the last step itself; the 5 in the other branches works the same way.
        out.append(json, i, 12);
        i += 11;
      } else {
        out += "\\uFFFD";
        i += 5;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out.append(json, i, 2);
      ++i;
    }
  }
  return out;
}

// Entries whose host is a non-ASCII domain name: those need IDNA mapping,
// which this parser does not do; it refuses such names instead.
// The literals are split only to end a hex escape, not for a missing comma.
// NOLINTBEGIN(bugprone-suspicious-missing-comma)
const std::set<std::string>& idna_expected_failures() {
  // The strings are compared with the input after the JSON is decoded, so they must match it byte
  // for byte, in UTF-8 or in percent escapes as the data has them.
  static const std::set<std::string> inputs = {
      "http://GOO\xE2\x80\x8B\xE2\x81\xA0\xEF\xBB\xBFgoo.com",
      "http://www.foo\xE3\x80\x82"
      "bar.com",
      "http://\xEF\xBC\xA7\xEF\xBD\x8F.com",
      "http://\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0\xE5\xA5\xBD",
      "https://fa\xC3\x9F.ExAmPlE/",
      "http://"
      "\xEF\xBC\x90\xEF\xBC\xB8\xEF\xBD\x83\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC"
      "\x95"
      "\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x91",
      "ftp://%e2%98%83",
      "https://%e2%98%83",
      // Punycode labels whose decoded text the IDNA tables reject; without
      // those tables the label is only checked for well-formed Punycode.
      "http://a.b.c.xn--pokxncvks",
      "http://10.0.0.xn--pokxncvks",
      "http://a.b.c.XN--pokxncvks",
      "http://a.b.c.Xn--pokxncvks",
      "http://10.0.0.XN--pokxncvks",
      "http://10.0.0.xN--pokxncvks",
  };
  return inputs;
}
// NOLINTEND(bugprone-suspicious-missing-comma)

std::string serialize_search_params(const std::string& search) {
  // The search getter includes the leading '?', which is not part of the form data. Decoding and
  // encoding again brings the pairs into their normal form: "?a=b%20c" becomes "a=b+c".
  std::string_view query = search;
  if (!query.empty() && query.front() == '?') {
    query.remove_prefix(1);
  }
  return form_urlencode(form_urldecode(query));
}

TEST(UrlConformance, EveryEntryOfTheWebPlatformTestData) {
  const std::string text = zd_test::read_file(ZD_TESTDATA_DIR "/wpt/urltestdata.json");
  ASSERT_FALSE(text.empty());
  const nlohmann::json data = nlohmann::json::parse(replace_lone_surrogates(text));
  int checked = 0;
  int expected_failures = 0;
  std::vector<std::string> unexpected_passes;
  for (const nlohmann::json& entry : data) {
    // The array mixes test objects with plain strings that serve as remarks.
    if (!entry.is_object()) {
      continue;
    }
    const std::string input = entry.at("input").get<std::string>();
    std::optional<Url> base;
    // A base that does not parse makes the whole entry a failure. Without this flag the input
    // would be parsed as if no base had been given and could succeed.
    bool base_failed = false;
    if (entry.contains("base") && !entry.at("base").is_null()) {
      base = Url::parse(entry.at("base").get<std::string>());
      base_failed = !base.has_value();
    }
    std::optional<Url> url;
    if (!base_failed) {
      url = Url::parse(input, base ? &*base : nullptr);
    }
    // The key is present only in entries that must fail, so its absence means that a URL is
    // expected.
    const bool want_failure = entry.value("failure", false);
    bool ok = true;
    std::string diff;
    if (want_failure) {
      ok = !url.has_value();
      diff = ok ? "" : "parsed as " + url->href();
    } else if (!url) {
      ok = false;
      diff = "did not parse";
    } else {
      const std::array<std::pair<const char*, std::string>, 11> fields = {{
          {"href", url->href()},
          {"origin", url->origin()},
          {"protocol", url->protocol()},
          {"username", url->username()},
          {"password", url->password()},
          {"host", url->host()},
          {"hostname", url->hostname()},
          {"port", url->port()},
          {"pathname", url->pathname()},
          {"search", url->search()},
          {"hash", url->hash()},
      }};
      // Only the fields an entry has are compared, as some entries leave out a few, such as the
      // origin. All mismatches are gathered in diff, so one run shows the full difference.
      for (const auto& [name, got] : fields) {
        if (entry.contains(name) && entry.at(name).get<std::string>() != got) {
          ok = false;
          diff += std::string(" ") + name + "=\"" + got + "\" want \"" +
                  entry.at(name).get<std::string>() + "\"";
        }
      }
      if (entry.contains("searchParams") &&
          entry.at("searchParams").get<std::string>() != serialize_search_params(url->search())) {
        ok = false;
        diff += " searchParams=\"" + serialize_search_params(url->search()) + "\"";
      }
      // A serialized URL must read back as itself.
      const auto again = Url::parse(url->href());
      if (!again || again->href() != url->href()) {
        ok = false;
        diff += " href does not re-parse to itself";
      }
    }
    ++checked;
    // Listed inputs are counted but not asserted on. One that now passes is collected and fails
    // the test at the end, which keeps the list from going stale.
    if (idna_expected_failures().count(input) != 0) {
      ++expected_failures;
      if (ok) {
        unexpected_passes.push_back(input);
      }
      continue;
    }
    EXPECT_TRUE(ok) << "input \"" << input << "\" base "
                    << (entry.contains("base") ? entry.at("base").dump() : "none") << ":" << diff;
  }
  // Guards against a run that passes because the data was cut short or its layout changed and
  // nearly all entries were skipped.
  EXPECT_GT(checked, 600);
  EXPECT_TRUE(unexpected_passes.empty()) << "now passing, drop from the expected failures: "
                                         << nlohmann::json(unexpected_passes).dump();
  std::printf("checked %d entries, %d expected failures (IDNA)\n", checked, expected_failures);
}

struct Fields {
  std::string href, origin, protocol, username, password, host, hostname, port, pathname, search,
      hash;
};

Fields fields_of(const Url& url) {
  // The values are matched to the members by position. As all of them are strings, a swapped pair
  // would still compile, so the order must follow the declaration.
  return {url.href(),     url.origin(), url.protocol(), url.username(), url.password(), url.host(),
          url.hostname(), url.port(),   url.pathname(), url.search(),   url.hash()};
}

// Node's URL is a second, independent reading of the same standard; the
// corpus holds the URLs this program meets.
TEST(UrlDifferential, AgreesWithNodeOverTheCorpus) {
  if (std::system("node --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "node is not on PATH; the differential test against Node's URL is skipped";
  }
  const std::string command = std::string("node '") + ZD_SOURCE_DIR +
                              "/base/tests/url_node_dump.js' '" + ZD_SOURCE_DIR +
                              "/base/tests/url_corpus.txt'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> chunk{};
  std::size_t n = 0;
  // The output is read to its end before pclose waits for the process. A child with more output
  // than the pipe can hold would otherwise never get to exit.
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
    output.append(chunk.data(), n);
  }
  // A script that fails part way shows up here by its exit status, before its output is parsed as
  // JSON.
  ASSERT_EQ(pclose(pipe), 0) << command;
  const nlohmann::json reference = nlohmann::json::parse(output);
  ASSERT_GT(reference.size(), 100U);
  for (const nlohmann::json& entry : reference) {
    const std::string input = entry.at("input").get<std::string>();
    std::optional<Url> base;
    // Here the base key must be present in each entry, with null for no base; at() throws if it is
    // missing.
    if (!entry.at("base").is_null()) {
      base = Url::parse(entry.at("base").get<std::string>());
      ASSERT_TRUE(base.has_value()) << entry.at("base");
    }
    const std::optional<Url> url = Url::parse(input, base ? &*base : nullptr);
    if (entry.value("failure", false)) {
      // The message is built only when the expectation fails, which is when url holds a value and
      // may be dereferenced.
      EXPECT_FALSE(url.has_value()) << "\"" << input << "\" parsed as " << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << "\"" << input << "\" did not parse";
    const Fields got = fields_of(*url);
    // The names double as keys into the JSON entry, and the pointers refer into got, which
    // outlives the loop.
    const std::array<std::pair<const char*, const std::string*>, 11> pairs = {{
        {"href", &got.href},
        {"origin", &got.origin},
        {"protocol", &got.protocol},
        {"username", &got.username},
        {"password", &got.password},
        {"host", &got.host},
        {"hostname", &got.hostname},
        {"port", &got.port},
        {"pathname", &got.pathname},
        {"search", &got.search},
        {"hash", &got.hash},
    }};
    for (const auto& [name, value] : pairs) {
      EXPECT_EQ(*value, entry.at(name).get<std::string>()) << name << " of \"" << input << "\"";
    }
  }
}

TEST(Url, AccessorsBeyondTheStandardGetters) {
  struct Case {
    const char* input;
    std::optional<std::uint16_t> port_number;
    std::optional<std::uint16_t> port_or_default;
    bool special;
    bool opaque;
  };
  // A port equal to the scheme's default is dropped in parsing: for https, 443 leaves port_number
  // empty, while port_or_default still gives 443. A scheme that is not special has no default, so
  // its explicit 80 is kept. The file scheme is special but has no default port either.
  const Case cases[] = {
      {"http://127.0.0.1:7823/", 7823, 7823, true, false},
      {"http://127.0.0.1/", std::nullopt, 80, true, false},
      {"https://127.0.0.1:443/", std::nullopt, 443, true, false},
      {"wss://h/", std::nullopt, 443, true, false},
      {"ftp://h/", std::nullopt, 21, true, false},
      {"file:///x", std::nullopt, std::nullopt, true, false},
      {"zentrel-app://localhost/index.html", std::nullopt, std::nullopt, false, false},
      {"zentrel-app://localhost:80/", 80, 80, false, false},
      {"mailto:someone", std::nullopt, std::nullopt, false, true},
      {"zentrel-desktop:restart", std::nullopt, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->port_number(), c.port_number) << c.input;
    EXPECT_EQ(url->port_or_default(), c.port_or_default) << c.input;
    EXPECT_EQ(url->is_special(), c.special) << c.input;
    EXPECT_EQ(url->has_opaque_path(), c.opaque) << c.input;
  }
}

TEST(Url, QueryCanBeReadAndReplaced) {
  auto url = Url::parse("http://127.0.0.1:7823/commands?token=x#f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->query(), std::optional<std::string>("token=x"));
  // The form encoding writes the space as '+' and the slash as %2F. Replacing the query leaves the
  // path and the fragment as they were.
  url->set_query(form_urlencode({{"token", "a b/c"}}));
  EXPECT_EQ(url->href(), "http://127.0.0.1:7823/commands?token=a+b%2Fc#f");
  // Passing nullopt takes the '?' away together with the query. A query that is present but has no
  // characters keeps the '?' in the href, although search() cannot tell the two apart.
  url->set_query(std::nullopt);
  EXPECT_EQ(url->href(), "http://127.0.0.1:7823/commands#f");
  url->set_query("");
  EXPECT_EQ(url->href(), "http://127.0.0.1:7823/commands?#f");
  EXPECT_EQ(url->search(), "");
}

TEST(Url, EqualityIsEqualityOfSerializations) {
  // The two sides are spelled differently but serialize alike: the scheme is lowered, the default
  // port 80 is dropped, and "a/.." cancels out.
  EXPECT_EQ(*Url::parse("HTTP://127.0.0.1:80/a/../b"), *Url::parse("http://127.0.0.1/b"));
  // A bare '#' stays in the serialization, so these two differ.
  EXPECT_FALSE(*Url::parse("http://127.0.0.1/b") == *Url::parse("http://127.0.0.1/b#"));
}

TEST(Url, HostileInputNeverBreaksTheParser) {
  const std::string long_path = "http://h/" + std::string(100000, 'a');
  const std::string deep = "http://h/" + [] {
    std::string s;
    for (int i = 0; i < 10000; ++i) {
      s += "../";
    }
    return s;
  }();
  struct Case {
    std::string input;
    std::optional<std::string> href;
  };
  const Case cases[] = {
      // Ill-formed UTF-8 is read as U+FFFD, one per maximal subpart.
      {"http://h/\xFF\xC3", "http://h/%EF%BF%BD%EF%BF%BD"},
      {"http://h/?\xE2\x82", "http://h/?%EF%BF%BD"},
      {"http://\xFF/", std::nullopt},
      {"http://99999999999999999999999/", std::nullopt},
      {"http://0x100000000/", std::nullopt},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://[1:2:3:4:5:6:7:8:9]/", std::nullopt},
      {"http://[::1.2.3.4.5]/", std::nullopt},
      {"http://[" + std::string(5000, ':') + "]/", std::nullopt},
      {"http://xn--" + std::string(3000, '9') + "/", std::nullopt},
      {std::string("http://h\0/", 10), std::nullopt},
      {std::string(1, '\0'), std::nullopt},
      {"", std::nullopt},
      {deep, "http://h/"},
  };
  for (const Case& c : cases) {
    const auto url = Url::parse(c.input);
    // Turning a failed parse into nullopt lets one comparison cover both outcomes. Only the first
    // 60 characters are printed, as some inputs run to thousands.
    EXPECT_EQ(url ? std::optional<std::string>(url->href()) : std::nullopt, c.href)
        << c.input.substr(0, 60);
  }
  const auto url = Url::parse(long_path);
  ASSERT_TRUE(url.has_value());
  // The path is the 100000 letters and the leading slash.
  EXPECT_EQ(url->pathname().size(), 100001U);
}

// Domain names outside ASCII would need IDNA mapping; they are refused, while
// the opaque host of a non-special URL keeps its bytes percent-encoded.
TEST(Url, NonAsciiDomainNamesAreRefused) {
  struct Case {
    const char* input;
    std::optional<std::string> href;
  };
  // Percent-encoding does not get a name past the check: %C3%BC in the host is refused just like
  // the raw bytes. A name already in its xn-- form is plain ASCII and passes unchanged.
  const Case cases[] = {
      {"https://b\xC3\xBC"
       "cher.example/",
       std::nullopt},
      {"https://b%C3%BC"
       "cher.example/",
       std::nullopt},
      {"http://127.0.0.1\xE3\x80\x82"
       "example/",
       std::nullopt},
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/"},
      {"zentrel-app://b\xC3\xBC"
       "cher/x",
       "zentrel-app://b%C3%BC"
       "cher/x"},
  };
  for (const Case& c : cases) {
    const auto url = Url::parse(c.input);
    EXPECT_EQ(url ? std::optional<std::string>(url->href()) : std::nullopt, c.href) << c.input;
  }
}

TEST(FormUrlencoded, EncodesAsTheFormSerializerDoes) {
  struct Case {
    Pairs pairs;
    std::string text;
  };
  // The letters, the digits and "*-._" stay as they are, a space becomes '+', and the rest is
  // escaped, '~' included. A literal '+' must become %2B, or it would be read back as a space. The
  // lone byte 0xFF is not valid UTF-8 and is encoded as U+FFFD.
  const Case cases[] = {
      {{}, ""},
      {{{"token", "abc123"}}, "token=abc123"},
      {{{"a", ""}, {"", "b"}}, "a=&=b"},
      {{{"k", "*-._"}}, "k=*-._"},
      {{{"k", "a b+c"}}, "k=a+b%2Bc"},
      {{{"k", "!'()~&=/?#%"}}, "k=%21%27%28%29%7E%26%3D%2F%3F%23%25"},
      {{{"k", "\xE2\x82\xAC"}}, "k=%E2%82%AC"},
      {{{"k", "\xFF"}}, "k=%EF%BF%BD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(form_urlencode(c.pairs), c.text);
  }
  // One value alone keeps a stray byte as it is.
  EXPECT_EQ(form_urlencode_bytes("a b\xFF~"), "a+b%FF%7E");
}

TEST(FormUrlencoded, DecodesAsTheFormParserDoes) {
  struct Case {
    std::string text;
    Pairs pairs;
  };
  // Empty pieces between '&' signs give no pair, and a piece is split at its first '=', so "a=b=c"
  // has the value "b=c". A '+' turns into a space before the escapes are decoded, which is why %2B
  // still yields a '+'. Broken escapes such as %zz and %4 are kept as text.
  const Case cases[] = {
      {"", {}},
      {"&&", {}},
      {"token=abc", {{"token", "abc"}}},
      {"a&b=", {{"a", ""}, {"b", ""}}},
      {"=x", {{"", "x"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a+b=c%20d+e", {{"a b", "c d e"}}},
      {"k=%2B%zz%4", {{"k", "+%zz%4"}}},
      {"k=%E2%82%AC&k=%FF", {{"k", "\xE2\x82\xAC"}, {"k", "\xEF\xBF\xBD"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(form_urldecode(c.text), c.pairs) << c.text;
  }
}

}  // namespace
}  // namespace base
