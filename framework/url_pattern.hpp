#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/url.hpp"

namespace framework {

// A URL pattern in the part of the WHATWG URL Pattern syntax that access
// grants use: a constructor string such as "https://localhost:7823/*", whose
// components are literal text and `*` wildcards. Named groups, regular
// expressions, optional groups and modifiers are refused when parsing, so a
// grant can never be wider than it reads.
class UrlPattern {
 public:
  enum Component { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash, Count };

  // Parses a constructor string. Components that come before the last one
  // the text names are empty when left out ("https://a.example#x" has an
  // empty search); those after it are wildcards. A relative pattern takes the
  // leading components from `base_url`, which must then be given.
  static base::Result<UrlPattern> parse(std::string_view pattern,
                                        std::optional<std::string_view> base_url = std::nullopt);

  bool matches(const base::Url& url) const;
  // Matches a URL text; a text that does not parse as a URL never matches.
  bool matches(std::string_view url) const;

  // The normalized component pattern, as the standard's getters show it.
  const std::string& component(Component c) const { return parts_[c]; }
  const std::string& text() const { return text_; }

 private:
  std::array<std::string, Count> parts_;   // normalized pattern texts
  std::array<std::string, Count> tokens_;  // literal characters, '\0' for a wildcard
  std::string text_;
};

}  // namespace framework
