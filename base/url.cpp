/*
 * Turns URL text into a Url with a state machine that reads one byte per turn, and writes a Url
 * back out as text. Url::parse hands the text to UrlParser::run, which trims it and drives parse()
 * until the end has been seen; the states gather pieces in a shared buffer and store each in the
 * Url once it is checked and encoded. Hosts go through their own parsers for IPv6, IPv4 and ASCII
 * domain names. Because encoding is done while parsing, href() and the other getters just join
 * stored strings. The form functions at the end reuse the same encoding table.
 */
#include "base/url.hpp"

#include <array>
#include <exception>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace base {
namespace {

// Lies outside 0..255, so no input byte equals it, not even NUL. The is_ascii_ tests take an int
// so that they can be given this value, and they answer false for it.
constexpr int kEof = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alnum(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// The caller must have checked is_ascii_hex first. 'B' is lowered to 'b', which is 1 past 'a', so
// it gives 11.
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

// Larger sets ask a smaller one and add their own bytes. Fragment stands apart: it has '`' but not
// '#', while Query has '#' but not '`'. Of the sets only Component and FormUrlencoded hold '%', so
// under the others an escape already in the input passes through unchanged and is not encoded
// twice.
constexpr bool in_encode_set_slow(unsigned char c, EncodeSet set) {
  // The upper bound takes in DEL (0x7F) as well as the non-ASCII bytes.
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
      // The range '[' to '^' covers the four bytes '[', '\', ']' and '^'.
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

// Must equal the number of EncodeSet enumerators. Their values index the table's rows, so an
// enumerator added without raising this would read past the last row.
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
  // A plain char may be negative, which would become a huge index into the table.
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
  // Start of the stretch not yet copied. For "a b" under Path, the space at index 1 flushes "a",
  // the escape follows, and run becomes 2, so the final append adds "b".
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

// Expects the scheme in lower case, as the parser stores it. No value means that the scheme has no
// default, so any port given is kept.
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

// "file" is named apart because it is special yet has no default port. Being special changes how
// backslashes, empty hosts and domain names are read.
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

// Applied after percent-decoding, so a '%' found here is left over from the decoding: "%2541"
// decodes to "%41" and is refused instead of being decoded again.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// Accepts "C|" as well as "C:". The stored form has the colon, because end_path_segment rewrites
// the bar.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// The letter must stand as a whole segment: "C|/a" and "C:" count, "C:a" does not.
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

// The path buffer keeps escapes as they were written, so the encoded spellings of a dot have to be
// matched here and in is_double_dot.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_ascii_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_ascii_case(s, ".%2e") || equals_ignore_ascii_case(s, "%2e.") ||
         equals_ignore_ascii_case(s, "%2e%2e");
}

// ---- IPv4 ----

// A number of an IPv4 address part: decimal, octal with a leading 0, or
// hexadecimal with 0x. Values are capped just above 2^32 so they never overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part, as in the middle of "1..2", is no number.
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
  // Reached for a bare "0x", which reads as zero. A single "0" never loses its digit, since both
  // prefixes need at least two characters.
  if (input.empty()) {
    return 0;
  }
  // A capped value is still above the largest limit that parse_ipv4 allows, 2^32 - 1, so capping
  // cannot turn a number that is too large into a valid one. The next step, at most the cap times
  // 16 plus 15, fits easily in 64 bits.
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

// Gives at least one part, and empty ones are kept: "a..b" gives "a", "" and "b". The parts are
// views into the input, so its text must stay alive and unchanged while they are used.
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

// Decides whether parse_host treats a name as an IPv4 address. A yes is binding: if parse_ipv4
// then fails, the host is refused and does not fall back to being a domain.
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
  // Adds the hexadecimal forms, such as "0x1f", which the digit test misses.
  return parse_ipv4_number(last).has_value();
}

// Takes one to four parts. All but the last fill one byte each from the top, and the last fills
// all the bytes that remain. In "127.1" the last part may go up to 2^24 - 1, and the result is 127
// * 2^24 + 1, which is 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  if (input.size() > 1 && input.back() == '.') {
    input.remove_suffix(1);
  }
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = input.find('.', start);
    // Tested before the store, so a fifth part is refused instead of being written past the array.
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
  // With one part the limit is 2^32, with four it is 2^8. Doing this in 64 bits is what makes the
  // shift by 32 valid.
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
  // Starts as all zeros, so pieces skipped by "::" need no writing.
  Ipv6Address address{};
  std::size_t piece_index = 0;
  // Index just after the slot that "::" took. Once set, a second "::" is refused, and the pieces
  // from here on are moved to the end when the input is done.
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };

  // An address may start with "::" but not with a single ':'. The "::" uses up one slot, so it
  // stands for at least one zero piece.
  if (at(p) == ':') {
    if (at(p + 1) != ':') {
      return std::nullopt;
    }
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != kEof) {
    // Input is left though all eight pieces are taken. This also keeps every store below within
    // the array.
    if (piece_index == 8) {
      return std::nullopt;
    }
    // A colon where a piece should start is the second one of "::", since the first was consumed
    // after the piece before it.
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
    // Stops at four digits, so the value fits in 16 bits. A fifth digit is then neither ':' nor
    // the end, and the address is refused further down.
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_digit(at(p)));
      ++p;
      ++length;
    }
    // The digits just read were the start of a dotted IPv4 tail. They were read as hex, so the
    // pointer goes back and they are read again as decimal. The tail fills two pieces, hence the
    // limit of index 6.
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
        // -1 means no digit read yet. That keeps a lone "0" apart from a leading zero: after a 0
        // any further digit is refused, so "01" fails.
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
        // Two numbers share one piece: 1 and then 2 give 1 * 256 + 2, or 0x0102. The index moves
        // on after the second and the fourth number.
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
      // The tail loop runs to the end of the input, so nothing may follow the dotted part.
      break;
    }
    if (at(p) == ':') {
      // A single ':' at the end is refused. "1::" passes, because after its first colon there is
      // still another byte.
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
  // Moves the pieces after "::" to the end, last one first. For "::1" the 1 sits at index 1 with
  // compress 1 and piece_index 2, so one swap exchanges it with the zero at index 7. Without "::"
  // exactly eight pieces are needed.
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
  // Starting at 1 keeps a single zero piece from being shortened, and the strict comparison below
  // keeps the first of two runs of equal length.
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
      // The piece before has already written its ':', so one more is enough, except at the very
      // start where both are needed. A 1, six zeros and a 1 give "1:", ":" and "1", so "1::1".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = address[i];
    // Runs at least once, so a zero piece outside the shortened run is written as "0".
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

// Hosts are stored with the brackets, so a ':' added for a port cannot be confused with those of
// the address.
std::string serialize_ipv6(const Ipv6Address& address) { return "[" + ipv6_text(address) + "]"; }

// ---- hosts ----

std::optional<std::string> parse_opaque_host(std::string_view input) {
  // '%' is not among the refused bytes, so escapes in an opaque host stay as written. Nothing is
  // decoded or lowered here, and an empty input gives an empty host.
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
  // Works out the bias for the next number from the size of the last step. The loop ends with
  // delta at 455 or below, so the product in the return cannot overflow.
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
  // Everything before the last '-' is plain ASCII that is only counted; the digits come after it.
  // Without a '-' the whole text is digits.
  const std::size_t delimiter = input.rfind('-');
  if (delimiter != std::string_view::npos) {
    length = delimiter;
    in = delimiter + 1;
  }
  // The start values are fixed by the RFC; 128 is the first code point beyond ASCII.
  std::uint32_t n = 128;
  std::uint32_t i = 0;
  std::uint32_t bias = 72;
  while (in < input.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    // Reads one number of variable length, lowest digit first. A digit below the threshold t ends
    // it, and text that stops before such a digit is ill-formed.
    for (std::uint32_t k = kBase;; k += kBase) {
      if (in >= input.size()) {
        return false;
      }
      const char c = input[in++];
      std::uint32_t digit = 0;
      // Upper case is refused here, so the label must already be lowered, as domain_to_ascii does
      // before it calls this.
      if (c >= 'a' && c <= 'z') {
        digit = static_cast<std::uint32_t>(c - 'a');
      } else if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0') + 26;
      } else {
        return false;
      }
      // Tested by division before the sum, as digit * w could wrap in 32 bits. The test before w
      // grows and the one on n guard in the same way.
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
    // The number holds both the step in code point and the position. In "mnchen-3ya" the digits
    // 29, 24 and 0 give 29 + 24 * 35 = 869; with 7 points that is a step of 124 to U+00FC and a
    // remainder of 1, the place after "m".
    n += i / points;
    i %= points;
    inserted(n);
    ++length;
    ++i;
  }
  // Written only on success; on failure the caller's value is left alone.
  decoded_length = length;
  return true;
}

// An "xn--" label must hold well-formed Punycode that decodes to something
// other than nothing, C1 controls, surrogates or values beyond Unicode. Which
// decoded code points IDNA allows is beyond this check.
bool acceptable_punycode_label(std::string_view label) {
  // The label must begin with "xn--", since four characters are cut off unseen. The callback
  // cannot stop the scan, so it records a bad code point and the verdict comes at the end. A bare
  // "xn--" decodes to nothing and fails on the length.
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
  // Lowering has to come before the "xn--" search, so that "XN--" labels are checked too.
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return std::nullopt;
    }
    c = ascii_lower(c);
  }
  // A quick test that spares most names the split. It may match in the middle of a label, so the
  // loop looks again at each label's start. The labels are views into out, which must not change
  // while they are in use.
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
  // Percent-decoding is done only when there is a '%'. It comes before the tests below, so a
  // delimiter hidden in an escape, such as "%2F", is refused as well.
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
  // The view returned points into the input or into storage, so both must outlive its use.
  std::size_t begin = 0;
  std::size_t end = input.size();
  // The cast matters: as a negative char, a byte of 0x80 or more would compare below 0x20 and be
  // trimmed.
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
  // Tabs and newlines go before the UTF-8 repair, so a multi-byte sequence that one of them splits
  // is joined again and not replaced.
  for (const char c : trimmed) {
    if (c != '\t' && c != '\n' && c != '\r') {
      kept.push_back(c);
    }
  }
  storage = utf8_lossy(kept);
  return storage;
}

}  // namespace

// Good for one parse: run builds the object, parse drives it once, and url_ is then moved out. It
// holds a view and a bare pointer, so the input text and the base must outlive it. States share
// buffer_ and leave it empty when they finish a piece, except that file host passes a drive letter
// on to path.
class UrlParser {
 public:
  static std::optional<Url> run(std::string_view raw, const Url* base);

 private:
  // A new state needs a case in parse(), which picks the group, and one in that group's own
  // switch, whose default merely lets the byte pass.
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

  UrlParser(std::string_view input, const Url* base)
      : input_(input), base_(base), size_(static_cast<std::ptrdiff_t>(input.size())) {}

  // The main loop: hands each byte in turn, and then the end, to the group of
  // states the current state belongs to. False when the input is no URL.
  bool parse();

  // One function per group of states; the comment above each lists its
  // states. Each takes the byte at pointer_ (kEof at the end), moves state_
  // and pointer_ as its state says and answers false when the input is no URL.
  // The main loop calls one on every turn; they are inlined into it, so that
  // the split costs the loop no calls.
  //
  // scheme start, scheme, no scheme
  [[gnu::always_inline]] inline bool scheme_states(int c);
  // special relative or authority, path or authority, relative, relative slash
  [[gnu::always_inline]] inline bool relative_states(int c);
  // special authority slashes, special authority ignore slashes, authority,
  // host, port
  [[gnu::always_inline]] inline bool authority_states(int c);
  // file, file slash, file host
  [[gnu::always_inline]] inline bool file_states(int c);
  // path start, path, opaque path
  [[gnu::always_inline]] inline bool path_states(int c);
  // query, fragment
  [[gnu::always_inline]] inline bool query_states(int c);

  // What a scheme is made of after its first letter.
  static bool is_scheme_byte(int c) {
    return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
  }

  // The input after the current byte, and from it on.
  std::string_view remaining() const {
    // The pointer may already be at the end, where the next index would lie beyond what substr
    // accepts.
    const std::ptrdiff_t next = pointer_ + 1;
    return next < size_ ? input_.substr(static_cast<std::size_t>(next)) : std::string_view();
  }
  std::string_view from_pointer() const {
    return pointer_ < size_ ? input_.substr(static_cast<std::size_t>(pointer_))
                            : std::string_view();
  }

  // The run of bytes that a state takes as they come, starting with the
  // current one and ending before the next byte that `stop` picks or at the
  // end of the input; the pointer moves to its last byte. States copy such
  // runs in one piece rather than a byte per turn.
  template <class Stop>
  std::string_view take_run(Stop stop) {
    // Must not be called at the end of the input. The first byte is taken without asking `stop`,
    // so a state can pass on a byte that its own `stop` picks, as host does with '['.
    const auto at = static_cast<std::size_t>(pointer_);
    std::size_t end = at + 1;
    while (end < input_.size() && !stop(input_[end])) {
      ++end;
    }
    // Left on the last byte taken, because the main loop adds one after every turn.
    pointer_ = static_cast<std::ptrdiff_t>(end) - 1;
    return input_.substr(at, end - at);
  }

  // Sets an empty string, not an absent value, so a bare '?' survives in href(). It also discards
  // a query copied from the base. begin_fragment does the same for '#'.
  void begin_query() {
    url_.query_ = std::string();
    state_ = State::Query;
  }
  void begin_fragment() {
    url_.fragment_ = std::string();
    state_ = State::Fragment;
  }
  bool ends_authority(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
  }
  bool base_is_file() const { return base_ != nullptr && base_->scheme_ == "file"; }
  // Needs a base; the states that call it are entered only after base_ was found to be set.
  void copy_base_authority() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }
  // The buffer, ended by an '@', into the username and the password; an
  // earlier '@' stays in them, encoded.
  void take_userinfo();
  // The buffer, parsed as the host; false when it is none.
  bool take_host();
  // The buffer's digits as the port; false when they are above 65535.
  bool take_port();
  // The buffer as a file URL's host, "localhost" as none; false when it is
  // no host.
  bool take_file_host();
  // Ends the path segment in the buffer at a slash, or at the path's end.
  void end_path_segment(bool slash);

  // Drops the last segment, but a file URL's only segment stays if it is a drive such as "C:", so
  // ".." cannot climb above the drive. An empty path is left as it is.
  static void shorten_path(Url& url) {
    if (url.scheme_ == "file" && url.path_.size() == 1 &&
        is_normalized_windows_drive_letter(url.path_[0])) {
      return;
    }
    if (!url.path_.empty()) {
      url.path_.pop_back();
    }
  }

  const std::string_view input_;
  const Url* const base_;
  const std::ptrdiff_t size_;
  Url url_;
  // Whether url_'s scheme is special; kept beside it, as the scheme changes
  // only in a few places and the test would otherwise run for every byte.
  bool special_ = false;
  State state_ = State::SchemeStart;
  std::string buffer_;
  bool at_sign_seen_ = false;
  // While set, a ':' belongs to an IPv6 address and does not start the port.
  bool inside_brackets_ = false;
  // Set by the first ':' of the userinfo. It stays set across a later '@', so further colons are
  // encoded into the password.
  bool password_token_seen_ = false;
  // Signed so that "start over" can step to one before the first byte.
  std::ptrdiff_t pointer_ = 0;
};

// storage is declared before the parser, so it outlives the view that the parser keeps. A failed
// parse drops the half-filled url_ with the parser.
std::optional<Url> UrlParser::run(std::string_view raw, const Url* base) {
  std::string storage;
  UrlParser parser(preprocess(raw, storage), base);
  if (!parser.parse()) {
    return std::nullopt;
  }
  return std::move(parser.url_);
}

bool UrlParser::parse() {
  // The step comes after every turn. A state that wants its successor to see the same byte
  // therefore takes one off the pointer, and one that skips a byte adds one.
  for (;; ++pointer_) {
    // The cast to unsigned char keeps byte 0xFF from turning into -1 and passing for the end.
    const int c = pointer_ < size_
                      ? static_cast<unsigned char>(input_[static_cast<std::size_t>(pointer_)])
                      : kEof;
    bool ok = true;
    switch (state_) {
      case State::SchemeStart:
      case State::Scheme:
      case State::NoScheme:
        ok = scheme_states(c);
        break;
      case State::SpecialRelativeOrAuthority:
      case State::PathOrAuthority:
      case State::Relative:
      case State::RelativeSlash:
        ok = relative_states(c);
        break;
      case State::SpecialAuthoritySlashes:
      case State::SpecialAuthorityIgnoreSlashes:
      case State::Authority:
      case State::Host:
      case State::Port:
        ok = authority_states(c);
        break;
      case State::File:
      case State::FileSlash:
      case State::FileHost:
        ok = file_states(c);
        break;
      case State::PathStart:
      case State::Path:
      case State::OpaquePath:
        ok = path_states(c);
        break;
      case State::Query:
      case State::Fragment:
        ok = query_states(c);
        break;
    }
    if (!ok) {
      return false;
    }
    // A state that stepped back at the end sees the end once more.
    if (pointer_ >= size_) {
      return true;
    }
  }
}

bool UrlParser::scheme_states(int c) {
  switch (state_) {
    case State::SchemeStart:
      if (is_ascii_alpha(c)) {
        buffer_.push_back(ascii_lower(static_cast<char>(c)));
        state_ = State::Scheme;
      } else {
        state_ = State::NoScheme;
        // With empty input this makes the pointer -1, below the size of 0, so the loop goes round
        // again and the next state still sees the end.
        --pointer_;
      }
      break;

    case State::Scheme:
      if (is_scheme_byte(c)) {
        // Lowered while it is gathered, since the scheme is later compared with lower-case names.
        for (const char b : take_run([](char b) { return !is_scheme_byte(b); })) {
          buffer_.push_back(ascii_lower(b));
        }
      } else if (c == ':') {
        url_.scheme_ = std::move(buffer_);
        buffer_.clear();
        special_ = is_special_scheme(url_.scheme_);
        if (url_.scheme_ == "file") {
          state_ = State::File;
        } else if (special_ && base_ != nullptr && base_->scheme_ == url_.scheme_) {
          state_ = State::SpecialRelativeOrAuthority;
        } else if (special_) {
          state_ = State::SpecialAuthoritySlashes;
        } else if (remaining().substr(0, 1) == "/") {
          state_ = State::PathOrAuthority;
          ++pointer_;
        } else {
          url_.opaque_path_ = true;
          // Exactly one segment is made here, and the opaque path state appends to path_[0]
          // without checking.
          url_.path_.assign(1, std::string());
          state_ = State::OpaquePath;
        }
      } else {
        // What looked like a scheme was not one, as in "a/b". The pointer of -1 becomes 0 after
        // this turn, so the whole input is read again as relative.
        buffer_.clear();
        state_ = State::NoScheme;
        pointer_ = -1;
      }
      break;

    case State::NoScheme:
      // Without a base there is nothing to resolve against, and a base with an opaque path accepts
      // only a fragment.
      if (base_ == nullptr || (base_->opaque_path_ && c != '#')) {
        return false;
      }
      if (base_->opaque_path_ && c == '#') {
        url_.scheme_ = base_->scheme_;
        special_ = is_special_scheme(url_.scheme_);
        url_.path_ = base_->path_;
        url_.opaque_path_ = true;
        url_.query_ = base_->query_;
        begin_fragment();
      } else {
        state_ = base_->scheme_ != "file" ? State::Relative : State::File;
        --pointer_;
      }
      break;

    default:
      break;
  }
  return true;
}

bool UrlParser::relative_states(int c) {
  switch (state_) {
    case State::SpecialRelativeOrAuthority:
      if (c == '/' && remaining().substr(0, 1) == "/") {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        ++pointer_;
      } else {
        state_ = State::Relative;
        --pointer_;
      }
      break;

    case State::PathOrAuthority:
      if (c == '/') {
        state_ = State::Authority;
      } else {
        state_ = State::Path;
        --pointer_;
      }
      break;

    case State::Relative:
      url_.scheme_ = base_->scheme_;
      special_ = is_special_scheme(url_.scheme_);
      if (c == '/' || (special_ && c == '\\')) {
        state_ = State::RelativeSlash;
        break;
      }
      // Copies everything but the fragment, so an empty input gives the base without its fragment.
      copy_base_authority();
      url_.path_ = base_->path_;
      url_.query_ = base_->query_;
      if (c == '?') {
        begin_query();
      } else if (c == '#') {
        begin_fragment();
      } else if (c != kEof) {
        // Real path text drops the base's query and last segment: "c" against "/a/b" leaves "/a",
        // and the path becomes "/a/c".
        url_.query_.reset();
        shorten_path(url_);
        state_ = State::Path;
        --pointer_;
      }
      break;

    case State::RelativeSlash:
      if (special_ && (c == '/' || c == '\\')) {
        state_ = State::SpecialAuthorityIgnoreSlashes;
      } else if (c == '/') {
        state_ = State::Authority;
      } else {
        // The path is left empty here, so "/x" replaces the base's whole path but keeps its host.
        copy_base_authority();
        state_ = State::Path;
        --pointer_;
      }
      break;

    default:
      break;
  }
  return true;
}

bool UrlParser::authority_states(int c) {
  switch (state_) {
    case State::SpecialAuthoritySlashes:
      state_ = State::SpecialAuthorityIgnoreSlashes;
      if (c == '/' && remaining().substr(0, 1) == "/") {
        ++pointer_;
      } else {
        --pointer_;
      }
      break;

    case State::SpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state_ = State::Authority;
        --pointer_;
      }
      break;

    case State::Authority:
      if (c == '@') {
        take_userinfo();
      } else if (ends_authority(c)) {
        if (at_sign_seen_ && buffer_.empty()) {
          return false;
        }
        // The host starts over at the first byte after the last '@'.
        pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::Host;
      } else {
        buffer_.append(take_run([special = special_](char b) {
          return b == '@' || b == '/' || b == '?' || b == '#' || (special && b == '\\');
        }));
      }
      break;

    case State::Host:
      if (c == ':' && !inside_brackets_) {
        if (buffer_.empty() || !take_host()) {
          return false;
        }
        state_ = State::Port;
      } else if (ends_authority(c)) {
        --pointer_;
        if ((special_ && buffer_.empty()) || !take_host()) {
          return false;
        }
        state_ = State::PathStart;
      } else {
        // The brackets go into the buffer too, as parse_host recognizes an IPv6 address by them.
        if (c == '[') {
          inside_brackets_ = true;
        } else if (c == ']') {
          inside_brackets_ = false;
        }
        buffer_.append(take_run([](char b) {
          return b == ':' || b == '/' || b == '?' || b == '#' || b == '\\' || b == '[' || b == ']';
        }));
      }
      break;

    case State::Port:
      if (is_ascii_digit(c)) {
        buffer_.append(take_run([](char b) { return !is_ascii_digit(b); }));
      } else if (ends_authority(c)) {
        if (!take_port()) {
          return false;
        }
        state_ = State::PathStart;
        --pointer_;
      } else {
        return false;
      }
      break;

    default:
      break;
  }
  return true;
}

void UrlParser::take_userinfo() {
  // For "a@b@h" the first '@' makes the username "a"; the second turns the buffer "b" into "%40b",
  // and the username ends as "a%40b". The '%' is not in the Userinfo set, so it is not encoded
  // again.
  if (at_sign_seen_) {
    buffer_.insert(0, "%40");
  }
  at_sign_seen_ = true;
  for (const char b : buffer_) {
    if (b == ':' && !password_token_seen_) {
      password_token_seen_ = true;
      continue;
    }
    append_encoded(password_token_seen_ ? url_.password_ : url_.username_, b, EncodeSet::Userinfo);
  }
  buffer_.clear();
}

bool UrlParser::take_host() {
  auto host = parse_host(buffer_, !special_);
  if (!host) {
    return false;
  }
  url_.host_ = std::move(host);
  buffer_.clear();
  return true;
}

bool UrlParser::take_port() {
  if (buffer_.empty()) {
    return true;
  }
  std::uint32_t port = 0;
  for (const char d : buffer_) {
    port = port * 10 + static_cast<std::uint32_t>(d - '0');
    // Tested after every digit, so the number stays small enough for 32 bits however many digits
    // there are.
    if (port > 65535) {
      return false;
    }
  }
  const auto fallback = default_port(url_.scheme_);
  if (fallback && *fallback == port) {
    url_.port_.reset();
  } else {
    url_.port_ = static_cast<std::uint16_t>(port);
  }
  buffer_.clear();
  return true;
}

bool UrlParser::file_states(int c) {
  switch (state_) {
    case State::File:
      url_.scheme_ = "file";
      special_ = true;
      url_.host_ = std::string();
      if (c == '/' || c == '\\') {
        state_ = State::FileSlash;
      } else if (base_is_file()) {
        url_.host_ = base_->host_;
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (c == '?') {
          begin_query();
        } else if (c == '#') {
          begin_fragment();
        } else if (c != kEof) {
          url_.query_.reset();
          // Input that starts with a drive of its own, such as "D|/x", replaces the base's path;
          // anything else replaces just the last segment.
          if (!starts_with_windows_drive_letter(from_pointer())) {
            shorten_path(url_);
          } else {
            url_.path_.clear();
          }
          state_ = State::Path;
          --pointer_;
        }
      } else {
        state_ = State::Path;
        --pointer_;
      }
      break;

    case State::FileSlash:
      if (c == '/' || c == '\\') {
        state_ = State::FileHost;
        break;
      }
      if (base_is_file()) {
        url_.host_ = base_->host_;
        if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
            is_normalized_windows_drive_letter(base_->path_[0])) {
          url_.path_.push_back(base_->path_[0]);
        }
      }
      state_ = State::Path;
      --pointer_;
      break;

    case State::FileHost:
      if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --pointer_;
        if (is_windows_drive_letter(buffer_)) {
          // The buffer is kept: the path state takes it as the first segment.
          state_ = State::Path;
        } else if (take_file_host()) {
          state_ = State::PathStart;
        } else {
          return false;
        }
      } else {
        buffer_.push_back(static_cast<char>(c));
      }
      break;

    default:
      break;
  }
  return true;
}

bool UrlParser::take_file_host() {
  if (buffer_.empty()) {
    url_.host_ = std::string();
    return true;
  }
  auto host = parse_host(buffer_, false);
  if (!host) {
    return false;
  }
  // The host was lowered by parse_host, so any mix of case matches here.
  if (*host == "localhost") {
    host->clear();
  }
  url_.host_ = std::move(host);
  buffer_.clear();
  return true;
}

bool UrlParser::path_states(int c) {
  switch (state_) {
    case State::PathStart:
      if (special_) {
        state_ = State::Path;
        if (c != '/' && c != '\\') {
          --pointer_;
        }
      } else if (c == '?') {
        begin_query();
      } else if (c == '#') {
        begin_fragment();
      } else if (c != kEof) {
        state_ = State::Path;
        if (c != '/') {
          --pointer_;
        }
      }
      break;

    case State::Path: {
      const bool slash = c == '/' || (special_ && c == '\\');
      if (c == kEof || slash || c == '?' || c == '#') {
        end_path_segment(slash);
        if (c == '?') {
          begin_query();
        } else if (c == '#') {
          begin_fragment();
        }
      } else {
        // Encoded as it enters the buffer, so end_path_segment can store the segment as it is.
        append_encoded(buffer_, take_run([special = special_](char b) {
                         return b == '/' || b == '?' || b == '#' || (special && b == '\\');
                       }),
                       EncodeSet::Path);
      }
      break;
    }

    case State::OpaquePath:
      if (c == '?') {
        begin_query();
      } else if (c == '#') {
        begin_fragment();
      } else if (c != kEof) {
        append_encoded(url_.path_[0], take_run([](char b) { return b == '?' || b == '#'; }),
                       EncodeSet::C0Control);
      }
      break;

    default:
      break;
  }
  return true;
}

void UrlParser::end_path_segment(bool slash) {
  if (is_double_dot(buffer_)) {
    shorten_path(url_);
    // Dots at the end leave an empty segment, so the path ends in a slash: "/a/b/.." gives "/a/".
    // Before a slash none is added, as the next segment follows.
    if (!slash) {
      url_.path_.emplace_back();
    }
  } else if (is_single_dot(buffer_) && !slash) {
    url_.path_.emplace_back();
  } else if (!is_single_dot(buffer_)) {
    // Only the first segment of a file path can be a drive, so "C|" becomes "C:" there and stays
    // as written elsewhere.
    if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
      buffer_[1] = ':';
    }
    url_.path_.push_back(buffer_);
  }
  buffer_.clear();
}

bool UrlParser::query_states(int c) {
  switch (state_) {
    case State::Query:
      // The query is held in raw form until its end is seen and then encoded in one piece; special
      // schemes also encode the apostrophe.
      if (c == '#' || c == kEof) {
        append_encoded(*url_.query_, buffer_,
                       special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
        buffer_.clear();
        if (c == '#') {
          begin_fragment();
        }
      } else {
        buffer_.append(take_run([](char b) { return b == '#'; }));
      }
      break;

    case State::Fragment:
      if (c != kEof) {
        append_encoded(*url_.fragment_, from_pointer(), EncodeSet::Fragment);
        // Everything left belongs to the fragment, so the pointer moves to the last byte and the
        // next turn sees the end.
        pointer_ = size_ - 1;
      }
      break;

    default:
      break;
  }
  return true;
}

// The base may be null, in which case only absolute URLs parse.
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
  // Without a host, a path that starts with an empty segment would print as "//x" and be read back
  // as a host. Writing "foo:/.//x" avoids that, and the parser drops the dot again.
  if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += pathname();
  // Tests for presence, not content, so "a:b?" keeps its '?', while search() returns nothing for
  // it.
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
  // A blob URL takes the origin of the URL in its path. The inner one must be http or https, so
  // this calls itself only once.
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

// Every segment gets a slash before it, so a trailing empty one shows as a final slash: "a" and ""
// give "/a/". An opaque path is returned without any slash added.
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

// Takes the address without brackets, and ipv6_address_text writes it without them.
std::optional<Ipv6Address> parse_ipv6_address(std::string_view text) { return parse_ipv6(text); }

std::optional<std::uint32_t> parse_ipv4_address(std::string_view text) { return parse_ipv4(text); }

std::string ipv6_address_text(const Ipv6Address& address) { return ipv6_text(address); }

std::string form_urlencode_bytes(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    // Tested first, because the table would percent-encode the space. A real '+' is in the set and
    // gets encoded, so it cannot be mistaken for a space later.
    if (c == ' ') {
      out.push_back('+');
    } else {
      append_encoded(out, c, EncodeSet::FormUrlencoded);
    }
  }
  return out;
}

// Keeps the order and any repeated names. '&' and '=' inside a name or value are encoded, so the
// separators added here stay unambiguous.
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
  // The '+' signs are replaced before percent-decoding; the other way round, an encoded "%2B"
  // would end up as a space.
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
  // The start may equal the size, after a trailing '&' or for empty text. That turn finds an empty
  // sequence, adds nothing, and moves the start beyond the end.
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view sequence = text.substr(start, end - start);
    if (!sequence.empty()) {
      // Only the first '=' splits: "a=b=c" gives "a" and "b=c". Without one the whole sequence is
      // the name and the value is empty.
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
