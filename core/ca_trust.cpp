/*
 * Builds the command lines that check for and add a CA certificate in the user's trust store, and
 * judges the check's answer; nothing here runs a command. A caller picks the store with
 * login_keychain and reads the certificate with parse_ca_pem, then passes the same keychain value
 * to the check command, is_trusted and, if needed, the add command. That value alone selects
 * between the Windows and macOS tools, so mixing values would judge one tool's output by the
 * other's rules.
 */
#include "core/ca_trust.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/digest.hpp"
#include "core/sys.hpp"
#include "core/unicode_text.hpp"

namespace zentrel_desktop_core {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

base::Error pem_error(std::string text) {
  return base::make_error(std::move(text), base::ErrorKind::InvalidData);
}

}  // namespace

std::string to_string(const TrustCommand& command) {
  std::string out = command.program;
  for (const std::string& arg : command.args) {
    out += ' ';
    out += arg;
  }
  return out;
}

base::Result<CaCert> parse_ca_pem(const std::filesystem::path& path, std::string_view text) {
  auto path_str = path_text(path);
  // CaCert carries the path as text for use as a command argument, so a path that is not UTF-8 is
  // refused before the PEM is looked at.
  if (!path_str) {
    return pem_error(fmt::format("non-UTF-8 CA path: {}", path_text_lossy(path)));
  }
  std::size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) {
    return pem_error("no CERTIFICATE block in the CA PEM");
  }
  std::size_t body_start = begin + kBegin.size();
  // Searching from behind the BEGIN marker keeps the body length from going negative when a stray
  // END line comes first. Later blocks are ignored.
  std::size_t end = text.find(kEnd, body_start);
  if (end == std::string_view::npos) {
    return pem_error("CA PEM has no END CERTIFICATE line");
  }
  // PEM wraps its base64 over lines, so line breaks are removed before decoding.
  auto der = base::base64_decode(remove_white_space(text.substr(body_start, end - body_start)));
  if (!der.ok()) {
    return pem_error(fmt::format("CA PEM body is not valid base64: {}", der.error().text));
  }
  // The hash covers the decoded bytes, not the PEM text, so different line wrapping gives the same
  // thumbprint. Its upper case is what is_trusted relies on.
  return CaCert{.path = *path_str, .thumbprint = base::hex_upper(base::sha1(*der))};
}

// Two levels of absence differ: an empty result means there is no trust step, while a
// KeychainChoice without a keychain means Windows.
std::optional<KeychainChoice> login_keychain(Platform platform, const std::filesystem::path& home) {
  switch (platform) {
    case Platform::Windows:
      return KeychainChoice{.keychain = std::nullopt};
    case Platform::Other:
      return std::nullopt;
    case Platform::MacOs:
      return KeychainChoice{.keychain = home / "Library" / "Keychains" / "login.keychain-db"};
  }
  return std::nullopt;
}

// The Windows form looks the certificate up by thumbprint, the macOS form verifies the file at
// ca.path.
TrustCommand trust_check_command(const std::optional<std::filesystem::path>& keychain,
                                 const CaCert& ca) {
  if (!keychain) {
    return {.program = "certutil.exe", .args = {"-user", "-store", "Root", ca.thumbprint}};
  }
  return {.program = "/usr/bin/security",
          .args = {"verify-cert", "-c", ca.path, "-p", "ssl", "-l", "-L", "-R", "offline"}};
}

TrustCommand trust_add_command(const std::optional<std::filesystem::path>& keychain,
                               std::string_view ca_path) {
  if (!keychain) {
    return {.program = "certutil.exe",
            .args = {"-user", "-addstore", "Root", std::string(ca_path)}};
  }
  return {.program = "/usr/bin/security",
          .args = {"add-trusted-cert", "-r", "trustRoot", "-p", "ssl", "-k",
                   path_text_lossy(*keychain), std::string(ca_path)}};
}

bool is_trusted(const std::optional<std::filesystem::path>& keychain, const CaCert& ca,
                const CommandOutput& output) {
  if (output.exit_code != 0) {
    return false;
  }
  // For the macOS command exit code 0 is the whole answer; certutil's listing must also contain
  // the thumbprint.
  if (keychain) {
    return true;
  }
  // certutil prints the hash in groups and in either case, so compare the
  // listing without white space and upper-cased.
  std::string listing = base::ascii_upper(remove_white_space(output.stdout_text));
  // A listing with "ab cd 12" has become "ABCD12" by now, so the thumbprint is found as one
  // unbroken run.
  return listing.find(ca.thumbprint) != std::string::npos;
}

}  // namespace zentrel_desktop_core
