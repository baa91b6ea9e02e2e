#include "base/url.hpp"

#include <array>
#include <exception>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace base {
namespace {

constexpr int kEof = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alnum(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
int hex_digit(int c) {
  if (is_ascii_digit(c)) {
    return c - '0';
  }
  return (ascii_lower(static_cast<char>(c)) - 'a') + 10;
}

// The percent-encode sets, nested as the standard defines them. Bytes of
// non-ASCII code points are always encoded, so encoding a UTF-8 string byte by
// byte gives the same result as encoding it code point by code point.
enum class EncodeSet {
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
  Component,
  FormUrlencoded
};

constexpr bool in_encode_set_slow(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) {
    return true;
  }
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_encode_set_slow(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_encode_set_slow(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      return in_encode_set_slow(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' ||
             c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
    case EncodeSet::Component:
      return in_encode_set_slow(c, EncodeSet::Userinfo) || c == '$' || c == '%' || c == '&' ||
             c == '+' || c == ',';
    case EncodeSet::FormUrlencoded:
      return in_encode_set_slow(c, EncodeSet::Component) || c == '!' || (c >= '\'' && c <= ')') ||
             c == '~';
  }
  return true;
}

constexpr std::size_t kEncodeSets = 8;

// One row per set, one entry per byte: the parser asks this for every byte.
constexpr std::array<std::array<bool, 256>, kEncodeSets> kEncodeTable = [] {
  std::array<std::array<bool, 256>, kEncodeSets> table{};
  for (std::size_t set = 0; set < kEncodeSets; ++set) {
    for (std::size_t b = 0; b < 256; ++b) {
      table[set][b] =
          in_encode_set_slow(static_cast<unsigned char>(b), static_cast<EncodeSet>(set));
    }
  }
  return table;
}();

bool in_encode_set(unsigned char c, EncodeSet set) {
  return kEncodeTable[static_cast<std::size_t>(set)][c];
}

void append_encoded(std::string& out, char c, EncodeSet set) {
  const auto b = static_cast<unsigned char>(c);
  if (in_encode_set(b, set)) {
    append_percent_encoded(out, b);
  } else {
    out.push_back(c);
  }
}

// Appends `text`, copying runs that need no encoding in one piece.
void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  const auto& row = kEncodeTable[static_cast<std::size_t>(set)];
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (row[b]) {
      out.append(text, run, i - run);
      append_percent_encoded(out, b);
      run = i + 1;
    }
  }
  out.append(text, run, text.size() - run);
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") {
    return 80;
  }
  if (scheme == "https" || scheme == "wss") {
    return 443;
  }
  if (scheme == "ftp") {
    return 21;
  }
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) {
    return false;
  }
  if (s.size() == 2) {
    return true;
  }
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_ascii_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_ascii_case(s, ".%2e") || equals_ignore_ascii_case(s, "%2e.") ||
         equals_ignore_ascii_case(s, "%2e%2e");
}

// ---- IPv4 ----

// A number of an IPv4 address part: decimal, octal with a leading 0, or
// hexadecimal with 0x. Values are capped just above 2^32 so they never overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) {
    return std::nullopt;
  }
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) {
    return 0;
  }
  constexpr std::uint64_t kCap = (std::uint64_t{1} << 32U) + 1;
  std::uint64_t value = 0;
  for (const char c : input) {
    int digit = 0;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_digit(c);
    } else if ((radix == 10 && is_ascii_digit(c)) || (radix == 8 && c >= '0' && c <= '7')) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > kCap) {
      value = kCap;
    }
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view input) {
  if (!input.empty() && input.back() == '.') {
    input.remove_suffix(1);
    if (input.empty()) {
      // The lone "." splits into two empty parts; the last one is then kept.
      return false;
    }
  }
  const std::size_t dot = input.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  if (!last.empty()) {
    bool all_digits = true;
    for (const char c : last) {
      all_digits = all_digits && is_ascii_digit(c);
    }
    if (all_digits) {
      return true;
    }
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  if (input.size() > 1 && input.back() == '.') {
    input.remove_suffix(1);
  }
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = input.find('.', start);
    if (count == numbers.size()) {
      return std::nullopt;
    }
    const auto n =
        parse_ipv4_number(input.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!n) {
      return std::nullopt;
    }
    numbers[count++] = *n;
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) {
      return std::nullopt;
    }
  }
  const std::uint64_t last = numbers[count - 1];
  if (last >= (std::uint64_t{1} << (8U * (5 - count)))) {
    return std::nullopt;
  }
  std::uint64_t ipv4 = last;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    ipv4 += numbers[i] << (8U * (3 - i));
  }
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8U * static_cast<unsigned>(i))) & 0xFFU);
    if (i != 0) {
      out.push_back('.');
    }
  }
  return out;
}

// ---- IPv6 ----

std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };

  if (at(p) == ':') {
    if (at(p + 1) != ':') {
      return std::nullopt;
    }
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != kEof) {
    if (piece_index == 8) {
      return std::nullopt;
    }
    if (at(p) == ':') {
      if (compress) {
        return std::nullopt;
      }
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_digit(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) {
        return std::nullopt;
      }
      p -= length;
      if (piece_index > 6) {
        return std::nullopt;
      }
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) {
          return std::nullopt;
        }
        while (is_ascii_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) {
            return std::nullopt;
          }
          ++p;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) {
          ++piece_index;
        }
      }
      if (numbers_seen != 4) {
        return std::nullopt;
      }
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) {
        return std::nullopt;
      }
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string ipv6_text(const Ipv6Address& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) {
      ++j;
    }
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) {
      continue;
    }
    ignore0 = false;
    if (compress == i) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = address[i];
    do {
      piece.insert(piece.begin(), kHex[v & 0xFU]);
      v >>= 4U;
    } while (v != 0);
    out += piece;
    if (i != 7) {
      out.push_back(':');
    }
  }
  return out;
}

std::string serialize_ipv6(const Ipv6Address& address) { return "[" + ipv6_text(address) + "]"; }

// ---- hosts ----

std::optional<std::string> parse_opaque_host(std::string_view input) {
  for (const char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  std::string out;
  append_encoded(out, input, EncodeSet::C0Control);
  return out;
}

// Runs the Punycode decoder (RFC 3492) over the text of an "xn--" label and
// calls `inserted` with each code point it would insert. Only the code points
// matter to the caller, not where they go, so nothing is built: that keeps a
// long hostile label from costing quadratic time. False when the text is not
// well-formed.
template <class OnInsert>
bool punycode_scan(std::string_view input, std::size_t& decoded_length, OnInsert inserted) {
  constexpr std::uint32_t kBase = 36;
  constexpr std::uint32_t kTMin = 1;
  constexpr std::uint32_t kTMax = 26;
  constexpr std::uint32_t kSkew = 38;
  constexpr std::uint32_t kDamp = 700;
  constexpr std::uint32_t kMax = 0xFFFFFFFFU;
  const auto adapt = [](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + (((kBase - kTMin + 1) * delta) / (delta + kSkew));
  };
  std::size_t length = 0;
  std::size_t in = 0;
  const std::size_t delimiter = input.rfind('-');
  if (delimiter != std::string_view::npos) {
    length = delimiter;
    in = delimiter + 1;
  }
  std::uint32_t n = 128;
  std::uint32_t i = 0;
  std::uint32_t bias = 72;
  while (in < input.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (in >= input.size()) {
        return false;
      }
      const char c = input[in++];
      std::uint32_t digit = 0;
      if (c >= 'a' && c <= 'z') {
        digit = static_cast<std::uint32_t>(c - 'a');
      } else if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0') + 26;
      } else {
        return false;
      }
      if (digit > (kMax - i) / w) {
        return false;
      }
      i += digit * w;
      const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
      if (digit < t) {
        break;
      }
      if (w > kMax / (kBase - t)) {
        return false;
      }
      w *= kBase - t;
    }
    if (length >= kMax) {
      return false;
    }
    const auto points = static_cast<std::uint32_t>(length + 1);
    bias = adapt(i - old_i, points, old_i == 0);
    if (i / points > kMax - n) {
      return false;
    }
    n += i / points;
    i %= points;
    inserted(n);
    ++length;
    ++i;
  }
  decoded_length = length;
  return true;
}

// An "xn--" label must hold well-formed Punycode that decodes to something
// other than nothing, C1 controls, surrogates or values beyond Unicode. Which
// decoded code points IDNA allows is beyond this check.
bool acceptable_punycode_label(std::string_view label) {
  bool acceptable = true;
  std::size_t length = 0;
  const bool well_formed = punycode_scan(label.substr(4), length, [&acceptable](char32_t cp) {
    if ((cp >= 0x80 && cp < 0xA0) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      acceptable = false;
    }
  });
  return well_formed && acceptable && length > 0;
}

// Domain names are taken in ASCII only: a name that still holds non-ASCII text
// after percent-decoding is refused rather than mapped through IDNA.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  if (domain.empty()) {
    return std::nullopt;
  }
  std::string out(domain);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return std::nullopt;
    }
    c = ascii_lower(c);
  }
  if (out.find("xn--") != std::string::npos) {
    for (const std::string_view label : split_dots(out)) {
      if (label.substr(0, 4) == "xn--" && !acceptable_punycode_label(label)) {
        return std::nullopt;
      }
    }
  }
  return out;
}

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) {
      return std::nullopt;
    }
    const auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) {
      return std::nullopt;
    }
    return serialize_ipv6(*v6);
  }
  if (is_opaque) {
    return parse_opaque_host(input);
  }
  auto ascii = input.find('%') == std::string_view::npos
                   ? domain_to_ascii(input)
                   : domain_to_ascii(utf8_lossy(percent_decode(input)));
  if (!ascii) {
    return std::nullopt;
  }
  for (const char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  if (ends_in_a_number(*ascii)) {
    const auto v4 = parse_ipv4(*ascii);
    if (!v4) {
      return std::nullopt;
    }
    return serialize_ipv4(*v4);
  }
  return ascii;
}

// Leading and trailing C0 controls and spaces go, and so does every tab and
// newline anywhere in the input; ill-formed UTF-8 reads as U+FFFD. Most input
// needs none of this and is used in place; otherwise `storage` holds the
// cleaned copy.
std::string_view preprocess(std::string_view input, std::string& storage) {
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) {
    ++begin;
  }
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) {
    --end;
  }
  const std::string_view trimmed = input.substr(begin, end - begin);
  bool clean = true;
  bool ascii = true;
  for (const char c : trimmed) {
    clean = clean && c != '\t' && c != '\n' && c != '\r';
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  if (clean && (ascii || is_valid_utf8(trimmed))) {
    return trimmed;
  }
  std::string kept;
  kept.reserve(trimmed.size());
  for (const char c : trimmed) {
    if (c != '\t' && c != '\n' && c != '\r') {
      kept.push_back(c);
    }
  }
  storage = utf8_lossy(kept);
  return storage;
}

}  // namespace

class UrlParser {
 public:
  static std::optional<Url> run(std::string_view raw, const Url* base);

 private:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  static void shorten_path(Url& url) {
    if (url.scheme_ == "file" && url.path_.size() == 1 &&
        is_normalized_windows_drive_letter(url.path_[0])) {
      return;
    }
    if (!url.path_.empty()) {
      url.path_.pop_back();
    }
  }
};

std::optional<Url> UrlParser::run(std::string_view raw, const Url* base) {
  std::string storage;
  const std::string_view input = preprocess(raw, storage);
  Url url;
  // Whether url's scheme is special; kept beside it, as the scheme changes
  // only in a few places and the test would otherwise run for every byte.
  bool special = false;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  // Signed so that "start over" can step to one before the first byte.
  std::ptrdiff_t pointer = 0;
  const auto size = static_cast<std::ptrdiff_t>(input.size());
  const auto remaining = [&]() -> std::string_view {
    const std::ptrdiff_t next = pointer + 1;
    return next < size ? std::string_view(input).substr(static_cast<std::size_t>(next))
                       : std::string_view();
  };
  const auto from_pointer = [&]() -> std::string_view {
    return pointer < size ? std::string_view(input).substr(static_cast<std::size_t>(pointer))
                          : std::string_view();
  };

  for (;; ++pointer) {
    const int c = pointer < size
                      ? static_cast<unsigned char>(input[static_cast<std::size_t>(pointer)])
                      : kEof;
    const auto at = static_cast<std::size_t>(pointer);
    // The end of the run of bytes that a state takes as they come, starting
    // with the current one: the next byte that `stop` picks, or the end of the
    // input. States copy such runs in one piece rather than a byte per turn.
    const auto run_end = [&input, at](auto stop) {
      std::size_t end = at + 1;
      while (end < input.size() && !stop(input[end])) {
        ++end;
      }
      return end;
    };
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --pointer;
        }
        break;

      case State::Scheme:
        if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme_ = std::move(buffer);
          buffer.clear();
          special = is_special_scheme(url.scheme_);
          if (url.scheme_ == "file") {
            state = State::File;
          } else if (special && base != nullptr && base->scheme_ == url.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining().substr(0, 1) == "/") {
            state = State::PathOrAuthority;
            ++pointer;
          } else {
            url.opaque_path_ = true;
            url.path_.assign(1, std::string());
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          pointer = -1;
        }
        break;

      case State::NoScheme:
        if (base == nullptr || (base->opaque_path_ && c != '#')) {
          return std::nullopt;
        }
        if (base->opaque_path_ && c == '#') {
          url.scheme_ = base->scheme_;
          special = is_special_scheme(url.scheme_);
          url.path_ = base->path_;
          url.opaque_path_ = true;
          url.query_ = base->query_;
          url.fragment_ = std::string();
          state = State::Fragment;
        } else if (base->scheme_ != "file") {
          state = State::Relative;
          --pointer;
        } else {
          state = State::File;
          --pointer;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining().substr(0, 1) == "/") {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::Relative;
          --pointer;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --pointer;
        }
        break;

      case State::Relative:
        url.scheme_ = base->scheme_;
        special = is_special_scheme(url.scheme_);
        if (c == '/' || (special && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            shorten_path(url);
            state = State::Path;
            --pointer;
          }
        }
        break;

      case State::RelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          state = State::Path;
          --pointer;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().substr(0, 1) == "/") {
          ++pointer;
        } else {
          --pointer;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --pointer;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) {
            buffer.insert(0, "%40");
          }
          at_sign_seen = true;
          for (const char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password_ : url.username_, b,
                           EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) {
            return std::nullopt;
          }
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          const std::size_t end = run_end([special](char b) {
            return b == '@' || b == '/' || b == '?' || b == '#' || (special && b == '\\');
          });
          buffer.append(input.substr(at, end - at));
          pointer = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) {
            return std::nullopt;
          }
          auto host = parse_host(buffer, !special);
          if (!host) {
            return std::nullopt;
          }
          url.host_ = std::move(host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --pointer;
          if (special && buffer.empty()) {
            return std::nullopt;
          }
          auto host = parse_host(buffer, !special);
          if (!host) {
            return std::nullopt;
          }
          url.host_ = std::move(host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') {
            inside_brackets = true;
          } else if (c == ']') {
            inside_brackets = false;
          }
          const std::size_t end = run_end([](char b) {
            return b == ':' || b == '/' || b == '?' || b == '#' || b == '\\' || b == '[' ||
                   b == ']';
          });
          buffer.append(input.substr(at, end - at));
          pointer = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (const char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) {
                return std::nullopt;
              }
            }
            const auto fallback = default_port(url.scheme_);
            if (fallback && *fallback == port) {
              url.port_.reset();
            } else {
              url.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --pointer;
        } else {
          return std::nullopt;
        }
        break;

      case State::File:
        url.scheme_ = "file";
        special = true;
        url.host_ = std::string();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            if (!starts_with_windows_drive_letter(from_pointer())) {
              shorten_path(url);
            } else {
              url.path_.clear();
            }
            state = State::Path;
            --pointer;
          }
        } else {
          state = State::Path;
          --pointer;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme_ == "file") {
            url.host_ = base->host_;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base->path_.empty() &&
                is_normalized_windows_drive_letter(base->path_[0])) {
              url.path_.push_back(base->path_[0]);
            }
          }
          state = State::Path;
          --pointer;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // The buffer is kept: the path state takes it as the first segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host_ = std::string();
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) {
              return std::nullopt;
            }
            if (*host == "localhost") {
              host->clear();
            }
            url.host_ = std::move(host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') {
            --pointer;
          }
        } else if (c == '?') {
          url.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') {
            --pointer;
          }
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (special && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) {
              url.path_.emplace_back();
            }
          } else if (is_single_dot(buffer) && !slash) {
            url.path_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url.path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          const std::size_t end = run_end([special](char b) {
            return b == '/' || b == '?' || b == '#' || (special && b == '\\');
          });
          append_encoded(buffer, input.substr(at, end - at), EncodeSet::Path);
          pointer = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          url.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          const std::size_t end = run_end([](char b) { return b == '?' || b == '#'; });
          append_encoded(url.path_[0], input.substr(at, end - at), EncodeSet::C0Control);
          pointer = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          append_encoded(*url.query_, buffer, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          const std::size_t end = run_end([](char b) { return b == '#'; });
          buffer.append(input.substr(at, end - at));
          pointer = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::Fragment:
        if (c != kEof) {
          append_encoded(*url.fragment_, input.substr(at), EncodeSet::Fragment);
          pointer = size - 1;
        }
        break;
    }
    // A state that stepped back at the end sees the end once more.
    if (pointer >= size) {
      break;
    }
  }
  return url;
}

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  try {
    return UrlParser::run(input, base);
  } catch (const std::exception&) {
    // Only allocation can throw here; a parser answers "no URL" instead.
    return std::nullopt;
  }
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) {
    return port_;
  }
  return default_port(scheme_);
}

std::string Url::href() const {
  std::string out = scheme_;
  out.push_back(':');
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += *host_;
    if (port_) {
      out.push_back(':');
      out += std::to_string(*port_);
    }
  }
  if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    const auto inner = Url::parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) {
      return inner->origin();
    }
    return "null";
  }
  if (scheme_ == "file" || !is_special()) {
    return "null";
  }
  std::string out = scheme_ + "://" + host_.value_or("");
  if (port_) {
    out.push_back(':');
    out += std::to_string(*port_);
  }
  return out;
}

std::string Url::protocol() const { return scheme_ + ":"; }
std::string Url::username() const { return username_; }
std::string Url::password() const { return password_; }

std::string Url::host() const {
  if (!host_) {
    return {};
  }
  if (!port_) {
    return *host_;
  }
  return *host_ + ":" + std::to_string(*port_);
}

std::string Url::hostname() const { return host_.value_or(""); }
std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::pathname() const {
  if (opaque_path_) {
    return path_.empty() ? std::string() : path_[0];
  }
  std::string out;
  for (const std::string& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  if (!query_ || query_->empty()) {
    return {};
  }
  return "?" + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) {
    return {};
  }
  return "#" + *fragment_;
}

std::optional<Ipv6Address> parse_ipv6_address(std::string_view text) { return parse_ipv6(text); }

std::optional<std::uint32_t> parse_ipv4_address(std::string_view text) { return parse_ipv4(text); }

std::string ipv6_address_text(const Ipv6Address& address) { return ipv6_text(address); }

std::string form_urlencode_bytes(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    if (c == ' ') {
      out.push_back('+');
    } else {
      append_encoded(out, c, EncodeSet::FormUrlencoded);
    }
  }
  return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i != 0) {
      out.push_back('&');
    }
    out += form_urlencode_bytes(utf8_lossy(pairs[i].first));
    out.push_back('=');
    out += form_urlencode_bytes(utf8_lossy(pairs[i].second));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto decode = [](std::string_view part) {
    std::string spaced(part);
    for (char& c : spaced) {
      if (c == '+') {
        c = ' ';
      }
    }
    return utf8_lossy(percent_decode(spaced));
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view sequence = text.substr(start, end - start);
    if (!sequence.empty()) {
      const std::size_t eq = sequence.find('=');
      const std::string_view name = sequence.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
      pairs.emplace_back(decode(name), decode(value));
    }
    start = end + 1;
  }
  return pairs;
}

}  // namespace base
