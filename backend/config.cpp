/*
 * Turns config.yaml of a given directory into a Config, and writes a new token back into it.
 * load_config takes the text from read_text and walks the parsed tree through child and scalar; a
 * key that is missing or does not convert ends at its default, so one bad value does not cost the
 * others. store_token parses the same file, changes one key and hands the result to
 * write_file_atomic; unlike loading, it reports a file that does not parse.
 */
#include "backend/config.hpp"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace zentrel_backend {
namespace {

// "1.2.3.4:80" or "[::1]:80".
bool parse_bind(const std::string& text, std::string& host, int& port) {
  // Parsed into locals first: host and port are assigned only once every check has passed, so a
  // refused text leaves the caller's defaults alone.
  std::string h;
  std::string p;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string::npos) {
      return false;
    }
    // For "[::1]:80" close is 4, so the host is the 3 characters from 1, "::1", and the port
    // starts at 6, "80".
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    // A second colon without brackets is refused, since "::1:80" does not say where the address
    // ends.
    if (colon == std::string::npos || text.find(':') != colon) {
      return false;
    }
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  // Digits only, and at most five, keep std::stoi from throwing; 99999 still gets through and
  // falls to the range check below.
  if (h.empty() || p.empty() || p.size() > 5 ||
      p.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int value = std::stoi(p);
  if (value > 65535) {
    return false;
  }
  host = h;
  port = value;
  return true;
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The value of `key` in a mapping; a null node when there is none. yaml-cpp
// throws on most questions asked of a missing node, so nothing else indexes.
YAML::Node child(const YAML::Node& map, const char* key) {
  if (!map || !map.IsMap()) {
    return YAML::Node(YAML::NodeType::Null);
  }
  // Indexing through a const reference looks the key up without adding it to the tree.
  const YAML::Node& found = map;
  YAML::Node value = found[key];
  return value ? value : YAML::Node(YAML::NodeType::Null);
}

// A missing key, a node that is no scalar and a value that does not convert to T all come back as
// nothing, so callers need one fallback.
template <class T>
std::optional<T> scalar(const YAML::Node& map, const char* key) {
  YAML::Node node = child(map, key);
  if (!node.IsScalar()) {
    return std::nullopt;
  }
  try {
    return node.as<T>();
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

void read_test_keys(const YAML::Node& test, TestBehaviour& out) {
  if (auto v = scalar<int>(test, "startup_delay_ms")) {
    out.startup_delay = std::chrono::milliseconds(*v);
  }
  out.exit_code = scalar<int>(test, "exit_code");
  if (auto v = scalar<int>(test, "exit_after_ms")) {
    out.exit_after = std::chrono::milliseconds(*v);
  }
  out.ignore_sigterm = scalar<bool>(test, "ignore_sigterm").value_or(false);
  out.commands_status = scalar<int>(test, "commands_status");
  out.stream_status = scalar<int>(test, "stream_status");
  out.add_token = scalar<std::string>(test, "add_token");
  out.write_ca = scalar<bool>(test, "write_ca").value_or(true);
  out.log_lines = scalar<int>(test, "log_lines").value_or(0);
  out.version_banner = scalar<std::string>(test, "version_banner");
  out.version_exit_code = scalar<int>(test, "version_exit_code");
  out.uninstall_exit_code = scalar<int>(test, "uninstall_exit_code");
  out.log_listen_clock = scalar<bool>(test, "log_listen_clock").value_or(false);
  out.log_load_clock = scalar<bool>(test, "log_load_clock").value_or(false);
}

}  // namespace

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Config load_config(const std::filesystem::path& dir) {
  Config config;
  auto text = read_text(dir / "config.yaml");
  if (!text) {
    return config;
  }
  YAML::Node root;
  try {
    root = YAML::Load(*text);
  } catch (const YAML::Exception&) {
    return config;
  }
  if (!root.IsMap()) {
    return config;
  }
  YAML::Node web = child(child(root, "general"), "web");
  if (auto bind = scalar<std::string>(web, "bind")) {
    parse_bind(*bind, config.host, config.port);
  }
  // A quoted "true" is a string, not a boolean, as the shell reads it.
  if (child(web, "tls").Tag() != "!") {
    config.tls = scalar<bool>(web, "tls").value_or(false);
  }
  if (auto token = scalar<std::string>(web, "token")) {
    // A token of blanks alone stays unset, and the routes then ask for none.
    if (auto t = trimmed(*token); !t.empty()) {
      config.token = t;
    }
  }
  read_test_keys(child(root, "test"), config.test);
  return config;
}

base::Result<void> store_token(const std::filesystem::path& dir, const std::string& token) {
  YAML::Node root;
  try {
    if (auto text = read_text(dir / "config.yaml")) {
      root = YAML::Load(*text);
    }
  } catch (const YAML::Exception& e) {
    return base::make_error("config.yaml does not parse: " + std::string(e.what()),
                            base::ErrorKind::InvalidData);
  }
  // An empty file loads as null and a missing one leaves root null; both start from a fresh
  // mapping here, as does any other root that is no mapping.
  if (!root.IsMap()) {
    root = YAML::Node(YAML::NodeType::Map);
  }
  root["general"]["web"]["token"] = token;
  YAML::Emitter out;
  out << root;
  return write_file_atomic(dir / "config.yaml", std::string(out.c_str()) + "\n");
}

}  // namespace zentrel_backend
