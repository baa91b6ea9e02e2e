/*
 * Parses, prints and orders semantic versions. SemVer::parse() cuts the text from the right, first
 * the build metadata, then the pre-release, then the three numbers; a helper that returns nothing
 * ends the parse. Ordering compares the numbers and then the pre-release identifiers one by one,
 * and relies on the parser having refused leading zeros. Equality is derived from the ordering, so
 * the two agree.
 */
#include "base/semver.hpp"

#include <limits>

namespace base {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (const char c : s) {
    if (!is_digit(c)) {
      return false;
    }
  }
  return true;
}

// A numeric part: digits only, no leading zero, no overflow.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap: 18446744073709551615 is accepted and
    // 18446744073709551616 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; in a pre-release a
// numeric identifier has no leading zero.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches an empty text, a leading or trailing dot and two dots in a row. After a trailing dot
    // `start` equals s.size(), which substr() still accepts.
    if (id.empty()) {
      return std::nullopt;
    }
    for (const char c : id) {
      if (!is_identifier_char(c)) {
        return std::nullopt;
      }
    }
    // Refuses "01" but keeps "0" and "0a"; as build metadata "01" is fine.
    if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return std::nullopt;
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) {
      return out;
    }
    start = dot + 1;
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // Without leading zeros, the longer number is the larger one; this holds
    // for numbers of any size.
    if (a.size() != b.size()) {
      return a.size() <=> b.size();
    }
    return a.compare(b) <=> 0;
  }
  if (a_numeric != b_numeric) {
    // A numeric identifier ranks below one with letters or hyphens, so 1.0.0-1 comes before
    // 1.0.0-alpha.
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // The build part must be cut off before the search for '-', because its identifiers may contain
  // hyphens: "1.2.3+a-b" has no pre-release.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) {
      return std::nullopt;
    }
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = parse_identifiers(text.substr(dash + 1), true);
    if (!pre) {
      return std::nullopt;
    }
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  const std::size_t dot1 = text.find('.');
  if (dot1 == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t dot2 = text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) {
    return std::nullopt;
  }
  const auto major = parse_number(text.substr(0, dot1));
  const auto minor = parse_number(text.substr(dot1 + 1, dot2 - dot1 - 1));
  const auto patch = parse_number(text.substr(dot2 + 1));
  if (!major || !minor || !patch) {
    return std::nullopt;
  }
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) {
    out += (i == 0) ? "-" : ".";
    out += pre[i];
  }
  for (std::size_t i = 0; i < build.size(); ++i) {
    out += (i == 0) ? "+" : ".";
    out += build[i];
  }
  return out;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (const auto c = a.major <=> b.major; std::is_neq(c)) {
    return c;
  }
  if (const auto c = a.minor <=> b.minor; std::is_neq(c)) {
    return c;
  }
  if (const auto c = a.patch <=> b.patch; std::is_neq(c)) {
    return c;
  }
  // A pre-release comes before the release itself.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (const auto c = compare_identifier(a.pre[i], b.pre[i]); std::is_neq(c)) {
      return c;
    }
  }
  // The shared identifiers are equal here, so the longer list is the later version: 1.0.0-rc comes
  // before 1.0.0-rc.1. Two releases both have empty lists and compare equal.
  return a.pre.size() <=> b.pre.size();
}

bool operator==(const SemVer& a, const SemVer& b) { return std::is_eq(a <=> b); }

}  // namespace base
