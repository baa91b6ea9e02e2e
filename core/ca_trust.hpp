#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/vocabulary.hpp"

namespace zentrel_desktop_core {

struct CommandOutput;

// The first certificate of the backend's CA file.
struct CaCert {
  std::string path;        // the file's path as text
  std::string thumbprint;  // SHA-1 of the DER bytes, 40 upper-case hex digits

  friend bool operator==(const CaCert&, const CaCert&) = default;
};

// A command line of the trust step, run through run_command.
struct TrustCommand {
  std::string program;  // "certutil.exe" or "/usr/bin/security"
  std::vector<std::string> args;

  friend bool operator==(const TrustCommand&, const TrustCommand&) = default;
};

// The display form: the program and the arguments joined by single spaces,
// unquoted.
std::string to_string(const TrustCommand& command);

// Where a supported platform keeps trusted roots: no keychain selects the
// Windows user Root store, a keychain the macOS commands.
struct KeychainChoice {
  std::optional<std::filesystem::path> keychain;

  friend bool operator==(const KeychainChoice&, const KeychainChoice&) = default;
};

// Reads the first certificate block of the CA file and its thumbprint; the
// error text is the detail shown to the user.
base::Result<CaCert> parse_ca_pem(const std::filesystem::path& path, std::string_view text);
// Nothing when the platform has no trust step.
std::optional<KeychainChoice> login_keychain(Platform platform, const std::filesystem::path& home);
TrustCommand trust_check_command(const std::optional<std::filesystem::path>& keychain,
                                 const CaCert& ca);
TrustCommand trust_add_command(const std::optional<std::filesystem::path>& keychain,
                               std::string_view ca_path);
// Whether the check command's answer says the CA is trusted.
bool is_trusted(const std::optional<std::filesystem::path>& keychain, const CaCert& ca,
                const CommandOutput& output);

}  // namespace zentrel_desktop_core
