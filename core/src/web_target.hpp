#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace zentrel_desktop_core {

// An IPv4 or IPv6 socket address as the backend binds it.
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
  // "1.2.3.4:80" or "[::1]:80"; nothing when the text is not one of those.
  static std::optional<SocketAddr> parse(std::string_view text);
  // The same forms back.
  std::string to_string() const;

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

std::optional<std::string> valid_token(std::string_view text);
std::string host_port(const WebTarget& target);
std::string base_url(const WebTarget& target);
base::Url ui_url(const WebTarget& target);
base::Url notify_stream_url(const WebTarget& target);
base::Url commands_url(const WebTarget& target);
base::Url with_token(const WebTarget& target, std::string_view url_text);
UrlClass classify_url(const base::Url& url, const std::optional<std::string>& backend_base_url);

}  // namespace zentrel_desktop_core
