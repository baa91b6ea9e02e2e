#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// A Semantic Versioning 2.0.0 version: major.minor.patch with optional
// pre-release and build identifiers. Build metadata takes no part in ordering
// or equality, as the standard says.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, without the '-'
  std::vector<std::string> build;  // build identifiers, without the '+'

  // Strict parse of the whole text; no surrounding blanks, no leading 'v',
  // no leading zeros in numeric parts. Nothing on any error.
  static std::optional<SemVer> parse(std::string_view text);

  // The usual form: "1.2.3", "1.2.3-rc.1", "1.2.3-rc.1+build.5".
  std::string to_string() const;

  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b);
};

}  // namespace base
