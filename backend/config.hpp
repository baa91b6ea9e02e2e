#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace zentrel_backend {

// Behaviour that only tests ask for, read from the `test:` mapping of
// config.yaml. Every field's default is what a real backend does.
struct TestBehaviour {
  std::chrono::milliseconds startup_delay{0};  // test.startup_delay_ms: wait before listening
  std::optional<int> exit_code;                // test.exit_code: end with this code ...
  std::chrono::milliseconds exit_after{0};     // test.exit_after_ms: ... this long after listening
                                               // (0: at once, before listening)
  bool ignore_sigterm = false;                 // test.ignore_sigterm
  std::optional<int> commands_status;          // test.commands_status: fixed answer of /commands
  std::optional<int> stream_status;            // test.stream_status: fixed answer of the feed
  std::optional<std::string> add_token;        // test.add_token: written into config.yaml on start
  bool write_ca = true;                        // test.write_ca: false leaves ca-cert.pem unwritten
  int log_lines = 0;                           // test.log_lines: numbered lines logged on start
  std::optional<std::string> version_banner;   // test.version_banner: printed by --version
  std::optional<int> version_exit_code;        // test.version_exit_code
  std::optional<int> uninstall_exit_code;      // test.uninstall_exit_code
  bool log_listen_clock = false;               // test.log_listen_clock: log the monotonic
                                               // clock (ns) once the socket listens
  bool log_load_clock = false;                 // test.log_load_clock: the UI page reports
                                               // its load event, logged with the monotonic
                                               // clock (ns)
};

struct Config {
  std::string host = "127.0.0.1";  // general.web.bind, address part
  int port = 7823;                 // general.web.bind, port part
  bool tls = false;                // general.web.tls
  std::optional<std::string> token;
  TestBehaviour test;
};

// $XDG_CONFIG_HOME/zentrel, or ~/.config/zentrel; nothing without either.
// The whole file, or nothing when it cannot be opened.
std::optional<std::string> read_text(const std::filesystem::path& path);

std::optional<std::filesystem::path> config_dir();
// $XDG_CACHE_HOME/zentrel/tls, or ~/.cache/zentrel/tls.
std::optional<std::filesystem::path> tls_dir();

// Reads config.yaml of the directory; a missing or malformed file gives the
// defaults, as the real backend does.
Config load_config(const std::filesystem::path& dir);

// Sets general.web.token in the directory's config.yaml, keeping every other key.
base::Result<void> store_token(const std::filesystem::path& dir, const std::string& token);

// Writes a file through a temporary name in the same directory, so that a
// reader never sees it half-written.
base::Result<void> write_file_atomic(const std::filesystem::path& path, const std::string& contents,
                                     bool private_file = false);

}  // namespace zentrel_backend
