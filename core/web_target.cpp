#include "core/web_target.hpp"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "base/fatal.hpp"
#include "base/utf8.hpp"
#include "core/unicode_text.hpp"

namespace zentrel_desktop_core {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Dotted decimal, exactly four parts of one to three digits, no leading
// zeros, each at most 255: the URL host parser's form of the address, and
// nothing of its other forms.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s) {
  auto v4 = base::parse_ipv4_address(s);
  if (!v4) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    out[i] = static_cast<std::uint8_t>(*v4 >> (8U * (3 - i)));
  }
  if (fmt::format("{}.{}.{}.{}", out[0], out[1], out[2], out[3]) != s) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view s) {
  auto pieces = base::parse_ipv6_address(s);
  if (!pieces) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>((*pieces)[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>((*pieces)[i] & 0xFF);
  }
  return out;
}

// Decimal digits only (leading zeros allowed), at least one, fitting `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) {
  if (s.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    if (!is_digit(c)) {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) {
      return std::nullopt;
    }
  }
  return value;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  auto port = parse_decimal(s, 0xFFFF);
  if (!port) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(*port);
}

std::string ipv6_text(const std::array<std::uint8_t, 16>& ip) {
  base::Ipv6Address pieces{};
  for (std::size_t i = 0; i < 8; ++i) {
    pieces[i] = static_cast<std::uint16_t>((ip[2 * i] << 8) | ip[2 * i + 1]);
  }
  // An IPv4-mapped address keeps its IPv4 part in dotted form.
  if (pieces[0] == 0 && pieces[1] == 0 && pieces[2] == 0 && pieces[3] == 0 && pieces[4] == 0 &&
      pieces[5] == 0xFFFF) {
    return fmt::format("::ffff:{}.{}.{}.{}", ip[12], ip[13], ip[14], ip[15]);
  }
  return base::ipv6_address_text(pieces);
}

// How a YAML scalar reads under the YAML 1.2 core schema, the schema the
// backend reads its own file with.
enum class ScalarKind { Null, Bool, Int, Float, String };

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    if (!pred(c)) {
      return false;
    }
  }
  return true;
}

bool is_core_float(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    s.remove_prefix(1);
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF") {
    return true;
  }
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) {
    ++i;
    ++int_digits;
  }
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      ++i;
      ++frac_digits;
    }
  }
  if (int_digits == 0 && frac_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      ++i;
    }
    if (!all_of(s.substr(i), [](char c) { return is_digit(c); })) {
      return false;
    }
    i = s.size();
  }
  return i == s.size();
}

ScalarKind plain_scalar_kind(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    return ScalarKind::Null;
  }
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return ScalarKind::Bool;
  }
  std::string_view unsigned_part = s;
  if (s[0] == '+' || s[0] == '-') {
    unsigned_part.remove_prefix(1);
  }
  if (all_of(unsigned_part, [](char c) { return is_digit(c); }) ||
      (s.starts_with("0o") && all_of(s.substr(2), [](char c) { return c >= '0' && c <= '7'; })) ||
      (s.starts_with("0x") &&
       all_of(s.substr(2), [](char c) { return base::hex_value(c) >= 0; }))) {
    return ScalarKind::Int;
  }
  if (is_core_float(s) || s == ".nan" || s == ".NaN" || s == ".NAN") {
    return ScalarKind::Float;
  }
  return ScalarKind::String;
}

struct YamlFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The document as a small graph of nodes. An alias refers to its anchored
// node instead of copying it, so aliases never multiply the document.
struct YamlNode {
  enum class Kind { Null, Scalar, Sequence, Map };
  Kind kind = Kind::Null;
  std::string tag;
  // A scalar written without quotes and not as a block: only those can be
  // anything but strings.
  bool plain = false;
  std::string value;
  std::vector<std::size_t> items;  // a mapping holds key, value, key, value, ...
};

// Builds the graph from the reader's events. The reader is driven through
// events rather than its own node tree because some malformed documents make
// it emit events without end; a budget linear in the input's size ends that.
class YamlGraphBuilder : public YAML::EventHandler {
 public:
  YamlGraphBuilder(std::string_view source, std::size_t event_budget)
      : source_(source),
        // Text the reader takes for UTF-16 or UTF-32 does not line up with
        // its positions.
        positions_usable_(source.find('\0') == std::string_view::npos),
        budget_(event_budget) {}

  std::vector<YamlNode> nodes;
  std::optional<std::size_t> root;
  std::size_t documents = 0;

  void OnDocumentStart(const YAML::Mark&) override {
    count();
    ++documents;
  }
  void OnDocumentEnd() override { count(); }
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { add(YamlNode{}, anchor); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    count();
    auto found = anchors_.find(anchor);
    if (found == anchors_.end()) {
      throw YamlFault("unknown alias");
    }
    attach(found->second);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // The reader tells "?" (plain) from "!" (quoted or block) only for an
    // untagged scalar; under an explicit tag the source text tells.
    const bool plain = tag == "?" || (tag != "!" && written_plain(mark));
    add(YamlNode{.kind = YamlNode::Kind::Scalar,
                 .tag = tag,
                 .plain = plain,
                 .value = value,
                 .items = {}},
        anchor);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open_.push_back(add(
        YamlNode{.kind = YamlNode::Kind::Sequence, .tag = tag, .value = {}, .items = {}}, anchor));
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open_.push_back(add(
        YamlNode{.kind = YamlNode::Kind::Map, .tag = tag, .plain = false, .value = {}, .items = {}},
        anchor));
  }
  void OnMapEnd() override { close(); }

 private:
  // Whether the scalar whose node starts at `mark` (its properties, tag and
  // anchor, come first) is written plain. Unsure counts as not plain, which
  // reads as a string.
  bool written_plain(const YAML::Mark& mark) const {
    if (!positions_usable_ || mark.pos < 0 ||
        static_cast<std::size_t>(mark.pos) >= source_.size()) {
      return false;
    }
    std::size_t i = static_cast<std::size_t>(mark.pos);
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    auto is_flow = [](char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; };
    while (i < source_.size()) {
      const char c = source_[i];
      if (is_space(c)) {
        ++i;
      } else if (c == '#') {
        i = source_.find('\n', i);
      } else if (c == '!' && i + 1 < source_.size() && source_[i + 1] == '<') {
        i = source_.find('>', i);  // a verbatim tag
        if (i != std::string_view::npos) {
          ++i;
        }
      } else if (c == '!' || c == '&') {
        while (i < source_.size() && !is_space(source_[i]) && !is_flow(source_[i])) {
          ++i;
        }
      } else {
        return c != '"' && c != '\'' && c != '|' && c != '>';
      }
      if (i == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  void count() {
    if (++events_ > budget_) {
      throw YamlFault("document too complex");
    }
  }
  std::size_t add(YamlNode node, YAML::anchor_t anchor) {
    count();
    nodes.push_back(std::move(node));
    std::size_t index = nodes.size() - 1;
    if (anchor != YAML::NullAnchor) {
      anchors_[anchor] = index;
    }
    attach(index);
    return index;
  }
  void attach(std::size_t index) {
    if (open_.empty()) {
      // Only the first document's root is kept; a second one is refused
      // by the caller anyway.
      if (!root) {
        root = index;
      }
      return;
    }
    nodes[open_.back()].items.push_back(index);
  }
  void close() {
    count();
    if (open_.empty()) {
      throw YamlFault("unbalanced events");
    }
    open_.pop_back();
  }

  std::string_view source_;
  bool positions_usable_;
  std::size_t budget_;
  std::size_t events_ = 0;
  std::vector<std::size_t> open_;
  std::map<YAML::anchor_t, std::size_t> anchors_;
};

ScalarKind scalar_kind(const YamlNode& node) {
  if (node.kind != YamlNode::Kind::Scalar) {
    return ScalarKind::Null;
  }
  // Quoted and block scalars are strings whatever their tag says; so is a
  // plain one tagged as a string. Any other tag is looked through.
  if (!node.plain || node.tag == "tag:yaml.org,2002:str") {
    return ScalarKind::String;
  }
  return plain_scalar_kind(node.value);
}

// The value of `key` in a mapping; nothing when the node is not a mapping or
// lacks the key.
std::optional<std::size_t> lookup(const std::vector<YamlNode>& nodes, std::size_t map,
                                  std::string_view key) {
  const YamlNode& node = nodes[map];
  if (node.kind != YamlNode::Kind::Map) {
    return std::nullopt;
  }
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i + 1 < node.items.size(); i += 2) {
    const YamlNode& k = nodes[node.items[i]];
    if (k.kind == YamlNode::Kind::Scalar && k.value == key) {
      found = node.items[i + 1];
    }
  }
  return found;
}

// Mapping keys must be unique throughout the document, as the YAML
// specification requires; the backend refuses such a file too.
void check_unique_keys(const std::vector<YamlNode>& nodes) {
  std::set<std::pair<ScalarKind, std::string_view>> seen;
  for (const YamlNode& node : nodes) {
    if (node.kind != YamlNode::Kind::Map) {
      continue;
    }
    seen.clear();
    for (std::size_t i = 0; i + 1 < node.items.size(); i += 2) {
      const YamlNode& key = nodes[node.items[i]];
      if (key.kind == YamlNode::Kind::Scalar && !seen.emplace(scalar_kind(key), key.value).second) {
        throw YamlFault("duplicate key");
      }
    }
  }
}

WebTarget load_from_yaml(std::string_view text) {
  WebTarget target;
  // The reader skips a byte order mark without counting it in its positions.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.starts_with(kBom)) {
    text.remove_prefix(kBom.size());
  }
  std::istringstream in{std::string(text)};
  YAML::Parser parser(in);
  YamlGraphBuilder graph(text, 4 * text.size() + 64);
  while (parser.HandleNextDocument(graph)) {
  }
  if (graph.documents != 1 || !graph.root) {
    return target;
  }
  const auto& nodes = graph.nodes;
  check_unique_keys(nodes);
  auto general = lookup(nodes, *graph.root, "general");
  if (!general) {
    return target;
  }
  auto web = lookup(nodes, *general, "web");
  if (!web) {
    return target;
  }
  if (auto bind = lookup(nodes, *web, "bind");
      bind && scalar_kind(nodes[*bind]) == ScalarKind::String) {
    if (auto addr = SocketAddr::parse(nodes[*bind].value)) {
      target.bind = *addr;
    }
  }
  if (auto tls = lookup(nodes, *web, "tls"); tls && scalar_kind(nodes[*tls]) == ScalarKind::Bool) {
    const std::string& s = nodes[*tls].value;
    target.tls = s == "true" || s == "True" || s == "TRUE";
  }
  if (auto token = lookup(nodes, *web, "token");
      token && scalar_kind(nodes[*token]) == ScalarKind::String) {
    target.token = valid_token(nodes[*token].value);
  }
  return target;
}

bool is_loopback_or_unspecified(const SocketAddr& addr) {
  if (addr.family == SocketAddr::Family::V4) {
    return addr.ip[0] == 127 ||
           (addr.ip[0] == 0 && addr.ip[1] == 0 && addr.ip[2] == 0 && addr.ip[3] == 0);
  }
  for (std::size_t i = 0; i < 15; ++i) {
    if (addr.ip[i] != 0) {
      return false;
    }
  }
  return addr.ip[15] == 0 || addr.ip[15] == 1;
}

}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view inside = text.substr(1, close - 1);
    std::uint32_t scope_id = 0;
    if (std::size_t percent = inside.find('%'); percent != std::string_view::npos) {
      auto scope = parse_decimal(inside.substr(percent + 1), 0xFFFFFFFF);
      if (!scope) {
        return std::nullopt;
      }
      scope_id = static_cast<std::uint32_t>(*scope);
      inside = inside.substr(0, percent);
    }
    auto ip = parse_ipv6(inside);
    auto port = parse_port(text.substr(close + 2));
    if (!ip || !port) {
      return std::nullopt;
    }
    return SocketAddr{
        .family = Family::V6, .ip = *ip, .port = *port, .flowinfo = 0, .scope_id = scope_id};
  }
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  auto ip = parse_ipv4(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!ip || !port) {
    return std::nullopt;
  }
  SocketAddr addr{.family = Family::V4, .ip = {}, .port = *port};
  std::copy(ip->begin(), ip->end(), addr.ip.begin());
  return addr;
}

std::string SocketAddr::ip_string() const {
  if (family == Family::V4) {
    return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
  }
  return ipv6_text(ip);
}

std::string SocketAddr::to_string() const {
  if (family == Family::V4) {
    return fmt::format("{}:{}", ip_string(), port);
  }
  if (scope_id != 0) {
    return fmt::format("[{}%{}]:{}", ip_string(), scope_id, port);
  }
  return fmt::format("[{}]:{}", ip_string(), port);
}

WebTarget WebTarget::load(const std::optional<std::string>& config_yaml) {
  auto default_bind = SocketAddr::parse("127.0.0.1:7823");
  if (!default_bind) {
    base::fatal("static default is valid");
  }
  WebTarget defaults{.bind = *default_bind, .tls = false, .token = std::nullopt};
  if (!config_yaml) {
    return defaults;
  }
  // Any fault of the document, from the reader or from our own checks,
  // stands for the defaults; a start never fails on config.yaml.
  try {
    return load_from_yaml(*config_yaml);
  } catch (const std::exception&) {
    return defaults;
  }
}

std::optional<std::string> valid_token(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty() || has_white_space_or_control(trimmed)) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

std::string host_port(const WebTarget& target) {
  const SocketAddr& addr = target.bind;
  std::string host;
  if (is_loopback_or_unspecified(addr)) {
    host = "127.0.0.1";
  } else if (addr.family == SocketAddr::Family::V4) {
    host = addr.ip_string();
  } else {
    host = fmt::format("[{}]", addr.ip_string());
  }
  return fmt::format("{}:{}", host, addr.port);
}

std::string base_url(const WebTarget& target) {
  return fmt::format("{}://{}", target.tls ? "https" : "http", host_port(target));
}

base::Url ui_url(const WebTarget& target) { return with_token(target, base_url(target) + "/"); }

base::Url notify_stream_url(const WebTarget& target) {
  return with_token(target, base_url(target) + "/api/notify/stream");
}

base::Url commands_url(const WebTarget& target) {
  return with_token(target, base_url(target) + "/commands");
}

base::Url with_token(const WebTarget& target, std::string_view url_text) {
  auto url = base::Url::parse(url_text);
  if (!url) {
    base::fatal("url_base is always a valid URL");
  }
  if (target.token) {
    // A token holds no spaces; its bytes go as they are, so the backend reads
    // back the very token of its file.
    std::string pair = "token=" + base::form_urlencode_bytes(*target.token);
    const auto& query = url->query();
    url->set_query(query && !query->empty() ? *query + "&" + pair : pair);
  }
  return *url;
}

UrlClass classify_url(const base::Url& url, const std::optional<std::string>& backend_base_url) {
  if (url.href() == "zentrel-desktop:restart") {
    return UrlClass::Restart;
  }
  const std::string& scheme = url.scheme();
  if (scheme == kLocalPageScheme) {
    // Only the exact origin the web view serves the built-in pages under.
    const bool local = url.hostname() == kLocalPageHost && !url.port_number() &&
                       url.username().empty() && url.password().empty();
    return local ? UrlClass::InApp : UrlClass::Refuse;
  }
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    return UrlClass::Refuse;
  }
  if (!backend_base_url) {
    return UrlClass::External;
  }
  auto base = base::Url::parse(*backend_base_url);
  if (!base) {
    return UrlClass::External;
  }
  // A mailto URL has an opaque origin, which is never the backend's.
  if (scheme == "mailto" || !base->is_special()) {
    return UrlClass::External;
  }
  bool same_origin = scheme == base->scheme() && url.hostname() == base->hostname() &&
                     url.port_or_default() == base->port_or_default();
  return same_origin ? UrlClass::InApp : UrlClass::External;
}

}  // namespace zentrel_desktop_core
