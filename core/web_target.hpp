#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace zentrel_desktop_core {

// An IPv4 or IPv6 socket address as the backend binds it. Equality covers
// the address, the port and, for IPv6, flow information and scope id.
struct SocketAddr {
  enum class Family { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> ip{};  // V4 uses the first four bytes
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // V6 only
  std::uint32_t scope_id = 0;  // V6 only

  static SocketAddr loopback_v4(std::uint16_t port) {
    return SocketAddr{.family = Family::V4, .ip = {127, 0, 0, 1}, .port = port};
  }
  // "1.2.3.4:80", "[::1]:80" or "[fe80::1%2]:80" (decimal scope id); host
  // names are not resolved. Nothing when the text is not one of those.
  static std::optional<SocketAddr> parse(std::string_view text);
  // The same forms back; IPv6 in its RFC 5952 form, the scope id only when
  // it is not zero. Flow information is not written.
  std::string to_string() const;
  // The address alone: dotted decimal, or RFC 5952 text without brackets.
  std::string ip_string() const;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// Where the backend's web server answers, read from its config.yaml.
struct WebTarget {
  SocketAddr bind = SocketAddr::loopback_v4(7823);  // general.web.bind
  bool tls = false;                                 // general.web.tls: HTTPS when true
  std::optional<std::string> token;                 // general.web.token

  // Reads the three keys from the optional text of config.yaml; any problem
  // gives the defaults.
  static WebTarget load(const std::optional<std::string>& config_yaml);

  friend bool operator==(const WebTarget&, const WebTarget&) = default;
};

// The verdict on a URL that the main window is asked to open.
enum class UrlClass { InApp, External, Restart, Refuse };

// The trimmed token, or nothing when it is empty or holds white space or
// control characters.
std::optional<std::string> valid_token(std::string_view text);
// "host:port", loopback and unspecified addresses written as 127.0.0.1.
std::string host_port(const WebTarget& target);
// "http://host:port" or "https://host:port": no path, no token.
std::string base_url(const WebTarget& target);
// The backend UI, the notification feed and the readiness probe, each with
// the token as the query parameter "token" when there is one.
base::Url ui_url(const WebTarget& target);
base::Url notify_stream_url(const WebTarget& target);
base::Url commands_url(const WebTarget& target);
// Parses `url_text`, which must be a valid URL, and appends the token.
base::Url with_token(const WebTarget& target, std::string_view url_text);
// The verdict on a URL that the main window is asked to open; the backend
// base is given only while the backend is ready.
UrlClass classify_url(const base::Url& url, const std::optional<std::string>& backend_base_url);

// The one origin under which the web view serves the built-in pages: the
// custom scheme with host "localhost" and no port. No http form of it is
// served here; an http host under .localhost is some other local server.
inline constexpr std::string_view kLocalPageScheme = "zentrel-app";
inline constexpr std::string_view kLocalPageHost = "localhost";

}  // namespace zentrel_desktop_core
