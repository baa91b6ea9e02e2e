#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// A URL parsed as the WHATWG URL Standard says. The getters answer the same
// strings as the standard's URL API (href, origin, protocol, ...). Domain
// names are taken in ASCII only: one that holds other characters, even
// percent-encoded, does not parse, as that would need IDNA mapping; an "xn--"
// label is checked for well-formed Punycode only. Input that is not UTF-8
// reads with U+FFFD in place of each ill-formed part. Pure and thread-safe.
class Url {
 public:
  // Parses `input` against an optional base URL; nothing on failure.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

  std::string href() const;
  // The serialized origin; "null" when the origin is opaque.
  std::string origin() const;
  std::string protocol() const;  // with the trailing ':'
  std::string username() const;
  std::string password() const;
  std::string host() const;  // hostname and, when not the default, ":port"
  std::string hostname() const;
  std::string port() const;  // empty for the default port
  std::string pathname() const;
  std::string search() const;  // with the leading '?', or empty
  std::string hash() const;    // with the leading '#', or empty

  // The scheme without ':'.
  const std::string& scheme() const { return scheme_; }
  // The port as a number, when the URL has a non-default one.
  std::optional<std::uint16_t> port_number() const { return port_; }
  // The port a connection would use: the explicit one or the scheme's default.
  std::optional<std::uint16_t> port_or_default() const;
  // The query without '?', when there is one.
  const std::optional<std::string>& query() const { return query_; }
  // Replaces the query with text that is already encoded (form_urlencode, for
  // instance); it is stored as it is.
  void set_query(std::optional<std::string> query) { query_ = std::move(query); }
  bool is_special() const;
  bool has_opaque_path() const { return opaque_path_; }

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialized host
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;  // path segments, or one opaque path
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;

  friend class UrlParser;
};

// IP addresses as the host parser reads and writes them, for callers that
// take an address alone (a bind address, for instance).
using Ipv6Address = std::array<std::uint16_t, 8>;
// An IPv6 address of a host, without the brackets.
std::optional<Ipv6Address> parse_ipv6_address(std::string_view text);
// An IPv4 address of a host: also hexadecimal, octal and fewer than four
// parts, as "0x7f.1" for 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4_address(std::string_view text);
// Lower-case hexadecimal pieces without brackets, the first longest run of two
// or more zero pieces written as "::".
std::string ipv6_address_text(const Ipv6Address& address);

// application/x-www-form-urlencoded serialization of name/value pairs.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);
// One name or value of that serialization, byte by byte: a byte that is not
// part of valid UTF-8 is escaped as it is rather than replaced.
std::string form_urlencode_bytes(std::string_view bytes);
// Parses application/x-www-form-urlencoded text into name/value pairs.
std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view text);

}  // namespace base
