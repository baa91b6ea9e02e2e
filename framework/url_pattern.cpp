/*
 * Compiles a URL pattern into one token string per URL component and matches parsed URLs against
 * them. Parsing first cuts the constructor string at its delimiters into raw texts, fills the
 * leading gaps of a relative pattern from the base URL, then settles which unnamed components are
 * empty and which are wildcards. Only then is each raw text tokenized, with unsupported syntax
 * refused and literals canonicalized. Matching parses no pattern text: it compares the URL's
 * components with the stored tokens, and all eight have to match.
 */
#include "framework/url_pattern.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "base/ascii.hpp"

namespace framework {

namespace {

// Tokens of one component pattern: literal characters and `*` wildcards.
constexpr char kWildcard = '\0';

// Indexed by UrlPattern::Component, so the order has to follow that enum.
constexpr std::string_view kComponentNames[] = {"protocol", "username", "password", "hostname",
                                                "port",     "pathname", "search",   "hash"};

// Characters that mean something in the pattern syntax; literal ones are
// written escaped in a component's normalized text.
constexpr std::string_view kSyntaxChars = "*:(){}?+\\";

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Empty for schemes without a default port, including file and a scheme with a wildcard such as
// "http*", so parse leaves their ports as written.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") {
    return "80";
  }
  if (scheme == "https" || scheme == "wss") {
    return "443";
  }
  if (scheme == "ftp") {
    return "21";
  }
  return {};
}

base::Error pattern_error(std::string_view pattern, std::string_view why) {
  return base::make_error(
      "invalid URL pattern \"" + std::string(pattern) + "\": " + std::string(why),
      base::ErrorKind::InvalidData);
}

// The raw text of each component as the constructor string gives it, still
// with its escapes, or nothing when the string does not name it.
struct RawParts {
  std::array<std::optional<std::string>, UrlPattern::Count> text;
  // Components taken from the base URL are literal text, not pattern text.
  std::array<bool, UrlPattern::Count> literal{};
};

// A delimiter of the constructor string: the URL's own structure characters
// delimit whether written plainly or escaped, as in the standard's parser.
struct Delim {
  std::size_t begin = std::string_view::npos;  // at the backslash of an escaped one
  std::size_t end = std::string_view::npos;    // just after the character
  bool escaped = false;
  bool found() const { return begin != std::string_view::npos; }
};

// Finds the first character of stops at or after from, stepping over an escape pair as one unit.
// For "a\:b" and the stop ':' it gives begin 1, end 3 and escaped true. When nothing is found
// begin is npos, so substr(0, begin) yields the whole text and callers need no separate case.
Delim find_delim(std::string_view s, std::string_view stops, std::size_t from = 0) {
  for (std::size_t i = from; i < s.size(); ++i) {
    const bool escaped = s[i] == '\\' && i + 1 < s.size();
    const char c = escaped ? s[i + 1] : s[i];
    if (stops.find(c) != std::string_view::npos) {
      return {i, i + (escaped ? 2 : 1), escaped};
    }
    if (escaped) {
      ++i;
    }
  }
  return {};
}

std::string unescaped_lower(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\\') {
      out += base::ascii_lower(c);
    }
  }
  return out;
}

// Admits '*' so that a wildcard scheme such as "http*" or "*" counts as one. An empty text is
// refused, which makes "://x" a relative pattern.
bool looks_like_protocol(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.' ||
           c == '*';
  });
}

// Fills the user, host and port texts it finds and leaves the others unset. Without an '@' both
// username and password stay unset, and parse turns them into wildcards.
void split_authority(std::string_view authority, RawParts& parts) {
  // The last '@' ends the user information.
  Delim at;
  for (Delim d = find_delim(authority, "@"); d.found(); d = find_delim(authority, "@", d.end)) {
    at = d;
  }
  if (at.found()) {
    const std::string_view userinfo = authority.substr(0, at.begin);
    const Delim colon = find_delim(userinfo, ":");
    parts.text[UrlPattern::Username] = std::string(userinfo.substr(0, colon.begin));
    if (colon.found()) {
      parts.text[UrlPattern::Password] = std::string(userinfo.substr(colon.end));
    }
    authority = authority.substr(at.end);
  }
  std::size_t from = 0;
  // Colons inside a bracketed IPv6 address do not start a port: for "[::1]:8080" the search begins
  // at index 5 and splits off 8080. Without a closing bracket no port is looked for.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    from = close == std::string_view::npos ? authority.size() : close + 1;
  }
  const Delim colon = find_delim(authority, ":", from);
  parts.text[UrlPattern::Hostname] = std::string(authority.substr(0, colon.begin));
  if (colon.found()) {
    parts.text[UrlPattern::Port] = std::string(authority.substr(colon.end));
  }
}

// Splits what follows the authority: pathname, '?' search, '#' hash.
base::Result<void> split_tail(std::string_view pattern, std::string_view tail, RawParts& parts) {
  // The hash is cut off first because a '?' after the '#' belongs to the hash.
  const Delim hash = find_delim(tail, "#");
  std::string_view before_hash = tail.substr(0, hash.begin);
  if (hash.found()) {
    parts.text[UrlPattern::Hash] = std::string(tail.substr(hash.end));
  }
  const Delim query = find_delim(before_hash, "?");
  if (query.found()) {
    // "*?" is the optional wildcard of the full syntax, not a query.
    if (!query.escaped && query.begin > 0 && before_hash[query.begin - 1] == '*') {
      return pattern_error(pattern, "modifiers are not supported");
    }
    parts.text[UrlPattern::Search] = std::string(before_hash.substr(query.end));
    before_hash = before_hash.substr(0, query.begin);
  }
  if (!before_hash.empty()) {
    parts.text[UrlPattern::Pathname] = std::string(before_hash);
  }
  return base::ok();
}

base::Result<RawParts> split_constructor_string(std::string_view pattern,
                                                const std::optional<base::Url>& base_url) {
  RawParts parts;
  const Delim colon = find_delim(pattern, ":/?#");
  const bool absolute = colon.found() && pattern[colon.end - 1] == ':' &&
                        looks_like_protocol(pattern.substr(0, colon.begin));
  if (absolute) {
    parts.text[UrlPattern::Protocol] = std::string(pattern.substr(0, colon.begin));
    std::string_view rest = pattern.substr(colon.end);
    const Delim slashes = find_delim(rest, "/");
    const Delim second = slashes.found() ? find_delim(rest, "/", slashes.end) : Delim{};
    const bool has_slashes = slashes.begin == 0 && second.begin == slashes.end;
    // Special schemes always have an authority, with or without the slashes.
    if (has_slashes || is_special_scheme(unescaped_lower(pattern.substr(0, colon.begin)))) {
      if (has_slashes) {
        rest.remove_prefix(second.end);
      }
      const Delim end = find_delim(rest, "/?#");
      split_authority(rest.substr(0, end.begin), parts);
      rest = end.found() ? rest.substr(end.begin) : std::string_view();
    } else {
      // No authority ("data:text"): the host is empty, not a wildcard, and
      // what follows is the path, even when there is nothing.
      parts.text[UrlPattern::Hostname] = "";
      ZD_TRY(split_tail(pattern, rest, parts));
      if (!parts.text[UrlPattern::Pathname]) {
        parts.text[UrlPattern::Pathname] = "";
      }
      return parts;
    }
    ZD_TRY(split_tail(pattern, rest, parts));
  } else {
    if (!base_url) {
      return pattern_error(pattern, "a relative pattern needs a base URL");
    }
    ZD_TRY(split_tail(pattern, pattern, parts));
    // Everything before the first component the text names comes from the
    // base URL, literally.
    const std::array<std::string, UrlPattern::Count> from_base = {base_url->scheme(),
                                                                  base_url->username(),
                                                                  base_url->password(),
                                                                  base_url->hostname(),
                                                                  base_url->port(),
                                                                  base_url->pathname(),
                                                                  base_url->query().value_or(""),
                                                                  std::string()};
    // Count stands for a pattern that names nothing, as an empty one does; the base URL then
    // supplies everything up to the search.
    int first = UrlPattern::Count;
    for (int c = 0; c < UrlPattern::Count; ++c) {
      if (parts.text[c]) {
        first = c;
        break;
      }
    }
    // For "?x" the first named component is the search, so scheme to pathname are inherited while
    // the hash stays a wildcard. The hash is never inherited, whatever the base URL holds.
    for (int c = 0; c < first && c < UrlPattern::Hash; ++c) {
      parts.text[c] = from_base[c];
      parts.literal[c] = true;
    }
    auto& path = parts.text[UrlPattern::Pathname];
    if (first == UrlPattern::Pathname && path && !path->empty() && path->front() != '/') {
      const std::string base_path = base_url->pathname();
      const std::size_t slash = base_path.rfind('/');
      const std::string dir = slash == std::string::npos ? "/" : base_path.substr(0, slash + 1);
      std::string escaped;
      for (char c : dir) {
        if (kSyntaxChars.find(c) != std::string_view::npos) {
          escaped += '\\';
        }
        escaped += c;
      }
      *path = escaped + *path;
    }
  }
  return parts;
}

// Control characters, space and non-ASCII bytes count as encodable for every component, which also
// keeps a literal NUL from being stored as the wildcard marker. '%' is not listed, so an escape
// already in the pattern, such as %20, is kept as it is.
bool in_encode_set(UrlPattern::Component c, unsigned char ch) {
  if (ch <= 0x20 || ch >= 0x7F) {
    return true;
  }
  switch (c) {
    case UrlPattern::Username:
    case UrlPattern::Password:
      return std::string_view("\"#<>?`{}/:;=@[\\]^|").find(static_cast<char>(ch)) !=
             std::string_view::npos;
    case UrlPattern::Pathname:
      return std::string_view("\"#<>?`{}").find(static_cast<char>(ch)) != std::string_view::npos;
    case UrlPattern::Search:
      return std::string_view("\"#<>'").find(static_cast<char>(ch)) != std::string_view::npos;
    case UrlPattern::Hash:
      return std::string_view("\"<>`").find(static_cast<char>(ch)) != std::string_view::npos;
    default:
      return false;
  }
}

bool forbidden_in_host(unsigned char ch) {
  return ch <= 0x20 || ch >= 0x7F ||
         std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(ch)) != std::string_view::npos;
}

// Turns one component's raw text into tokens, refusing the syntax that this
// matcher does not take, and canonicalizing literal characters the way the
// URL parser would have written them.
base::Result<std::string> tokenize(std::string_view pattern, UrlPattern::Component c,
                                   std::string_view raw, bool literal) {
  std::string tokens;
  // Canonicalizes one literal byte. Encoding works byte by byte, so a UTF-8 "é" in a path becomes
  // %C3%A9. The refusals for host and port come first, so neither ever holds an encoded character.
  const auto push_literal = [&](unsigned char ch) -> base::Result<void> {
    if (c == UrlPattern::Protocol || c == UrlPattern::Hostname) {
      ch = static_cast<unsigned char>(base::ascii_lower(static_cast<char>(ch)));
    }
    if (c == UrlPattern::Hostname && forbidden_in_host(ch) &&
        !(ch == '[' || ch == ']' || ch == ':')) {
      return pattern_error(pattern, "a host may not hold that character");
    }
    if (c == UrlPattern::Port && std::isdigit(ch) == 0) {
      return pattern_error(pattern, "a port is digits");
    }
    if (in_encode_set(c, ch)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      tokens += '%';
      tokens += kHex[ch >> 4];
      tokens += kHex[ch & 15];
    } else {
      tokens += static_cast<char>(ch);
    }
    return base::ok();
  };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto ch = static_cast<unsigned char>(raw[i]);
    // Base URL text skips the syntax checks, so a '*' in it matches only a literal '*'.
    if (literal) {
      ZD_TRY(push_literal(ch));
      continue;
    }
    if (ch == '\\') {
      if (i + 1 == raw.size()) {
        return pattern_error(pattern, "a trailing backslash escapes nothing");
      }
      ZD_TRY(push_literal(static_cast<unsigned char>(raw[++i])));
      continue;
    }
    if (ch == '*') {
      if (i + 1 < raw.size() && (raw[i + 1] == '?' || raw[i + 1] == '+' || raw[i + 1] == '*')) {
        return pattern_error(pattern, "modifiers are not supported");
      }
      tokens += kWildcard;
      continue;
    }
    // In a bracketed IPv6 host a colon is plain text, not the start of a named group.
    if (c == UrlPattern::Hostname && raw.front() == '[' && ch == ':') {
      ZD_TRY(push_literal(ch));
      continue;
    }
    if (std::string_view(":(){}?+").find(static_cast<char>(ch)) != std::string_view::npos) {
      return pattern_error(pattern, std::string("'") + static_cast<char>(ch) +
                                        "' (groups, regular expressions, modifiers) is not "
                                        "supported in the " +
                                        std::string(kComponentNames[c]));
    }
    ZD_TRY(push_literal(ch));
  }
  return tokens;
}

// The normalized pattern text of a token string.
std::string pattern_text(const std::string& tokens) {
  // Escaping keeps the text unambiguous: a wildcard reads as '*' and a literal star as '\*'.
  std::string out;
  for (char t : tokens) {
    if (t == kWildcard) {
      out += '*';
    } else {
      if (kSyntaxChars.find(t) != std::string_view::npos) {
        out += '\\';
      }
      out += t;
    }
  }
  return out;
}

// Whole-text match of literal characters and wildcards; a wildcard takes any
// run of characters, including none.
bool glob_match(std::string_view tokens, std::string_view text) {
  // Greedy match that remembers only the latest wildcard. With tokens a*bc and text abbc, the
  // wildcard first takes nothing, 'c' fails against the second 'b', and the wildcard is widened by
  // one so that "bc" fits at index 2. Going back to an earlier wildcard is never needed, as the
  // later one can absorb whatever the earlier would have taken.
  std::size_t t = 0;
  std::size_t s = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_s = 0;
  while (s < text.size()) {
    // The marker is tested before the literal comparison so that a NUL in the text cannot be taken
    // for an equal character.
    if (t < tokens.size() && tokens[t] == kWildcard) {
      star = t++;
      star_s = s;
    } else if (t < tokens.size() && tokens[t] == text[s]) {
      ++t;
      ++s;
    } else if (star != std::string_view::npos) {
      t = star + 1;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t] == kWildcard) {
    ++t;
  }
  return t == tokens.size();
}

}  // namespace

base::Result<UrlPattern> UrlPattern::parse(std::string_view pattern,
                                           std::optional<std::string_view> base_url) {
  std::optional<base::Url> base;
  if (base_url) {
    base = base::Url::parse(*base_url);
    if (!base) {
      return pattern_error(pattern, "the base URL does not parse");
    }
  }
  ZD_TRY_ASSIGN(RawParts raw, split_constructor_string(pattern, base));
  const std::string protocol = raw.text[Protocol] ? unescaped_lower(*raw.text[Protocol]) : "";
  const bool special = is_special_scheme(protocol);
  // Components the text leaves out before the last one it names are empty;
  // the rest stay wildcards.
  if (raw.text[Hostname] && !raw.text[Port]) {
    // A host named without a port matches only URLs whose port component is empty, not every port.
    raw.text[Port] = "";
  }
  if ((raw.text[Search] || raw.text[Hash]) && !raw.text[Pathname]) {
    raw.text[Pathname] = special ? "/" : "";
  }
  if (raw.text[Hash] && !raw.text[Search]) {
    raw.text[Search] = "";
  }
  if (special && raw.text[Hostname] && raw.text[Pathname] && raw.text[Pathname]->empty()) {
    raw.text[Pathname] = "/";
  }

  UrlPattern result;
  result.text_ = std::string(pattern);
  for (int c = 0; c < Count; ++c) {
    if (!raw.text[c]) {
      result.tokens_[c] = std::string(1, kWildcard);
    } else {
      ZD_TRY_ASSIGN(result.tokens_[c],
                    tokenize(pattern, static_cast<Component>(c), *raw.text[c], raw.literal[c]));
    }
  }
  // A port written as the scheme's default is the same as no port, as in URLs.
  if (!default_port(protocol).empty() && result.tokens_[Port] == default_port(protocol)) {
    // The comparison uses whole token strings, so for https "443" is cleared but "44*" is not.
    result.tokens_[Port].clear();
  }
  // Derived after the port is cleared, so component() shows what matches() compares.
  for (int c = 0; c < Count; ++c) {
    result.parts_[c] = pattern_text(result.tokens_[c]);
  }
  return result;
}

bool UrlPattern::matches(const base::Url& url) const {
  const std::string search = url.query().value_or("");
  std::string hash = url.hash();
  // The pattern's hash is stored without its '#', so the URL's leading one is dropped before
  // comparing.
  if (!hash.empty()) {
    hash.erase(0, 1);
  }
  // Has to follow the order of Component, since tokens_ is indexed by the same number.
  const std::array<std::string, Count> parts = {
      url.scheme(), url.username(), url.password(), url.hostname(),
      url.port(),   url.pathname(), search,         hash};
  for (int c = 0; c < Count; ++c) {
    if (!glob_match(tokens_[c], parts[c])) {
      return false;
    }
  }
  return true;
}

bool UrlPattern::matches(std::string_view url) const {
  const auto parsed = base::Url::parse(url);
  return parsed && matches(*parsed);
}

}  // namespace framework
