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

namespace base {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
      const long next = hex_at(i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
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
const std::set<std::string>& idna_expected_failures() {
  static const std::set<std::string> inputs = {};
  return inputs;
}

std::string serialize_search_params(const std::string& search) {
  std::string_view query = search;
  if (!query.empty() && query.front() == '?') {
    query.remove_prefix(1);
  }
  return form_urlencode(form_urldecode(query));
}

TEST(UrlConformance, EveryEntryOfTheWebPlatformTestData) {
  const std::string text = read_text(ZD_TESTDATA_DIR "/wpt/urltestdata.json");
  ASSERT_FALSE(text.empty());
  const nlohmann::json data = nlohmann::json::parse(replace_lone_surrogates(text));
  int checked = 0;
  int expected_failures = 0;
  std::vector<std::string> unexpected_passes;
  for (const nlohmann::json& entry : data) {
    if (!entry.is_object()) {
      continue;
    }
    const std::string input = entry.at("input").get<std::string>();
    std::optional<Url> base;
    bool base_failed = false;
    if (entry.contains("base") && !entry.at("base").is_null()) {
      base = Url::parse(entry.at("base").get<std::string>());
      base_failed = !base.has_value();
    }
    std::optional<Url> url;
    if (!base_failed) {
      url = Url::parse(input, base ? &*base : nullptr);
    }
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
  EXPECT_GT(checked, 600);
  EXPECT_TRUE(unexpected_passes.empty()) << "now passing, drop from the expected failures: "
                                         << nlohmann::json(unexpected_passes).dump();
  std::printf("checked %d entries, %d expected failures (IDNA)\n", checked, expected_failures);
}

}  // namespace
}  // namespace base
