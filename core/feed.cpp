/*
 * Turns the bytes of a server-sent event stream into turn notifications. The stream parser cuts
 * chunks into lines and joins data lines into event texts; its buffers and flags carry over
 * between calls, so chunks must be pushed in stream order. Each text then goes through a strict
 * JSON reader that yields a complete turn or nothing, and a turn becomes the title and body to
 * show. Oversized events are dropped without ending the stream. Conversation ids are parsed to
 * bytes and written back in one fixed form.
 */
#include "core/feed.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/utf8.hpp"

namespace zentrel_desktop_core {
namespace {

constexpr std::string_view kDataField = "data:";

// A data line may carry "data: " and a CR before its LF on top of its value;
// a line longer than this cannot belong to an event within the limit.
constexpr std::size_t kMaxLineBytes = SseParser::kMaxEventBytes + 7;

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(base::next_code_point(s, next))) {
      break;
    }
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    // Steps back over continuation bytes to the start of the last code point: for U+3000, stored
    // as E3 80 80, from the final 80 to E3.
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t next = start;
    if (!is_white_space(base::next_code_point(s, next))) {
      break;
    }
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Reads the top-level members of one event object as the JSON parser walks
// it. Any violation stops the parse, which then reports failure.
class EventReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<TurnEnd> result() const {
    // A parse can succeed with members missing, as for "{}", so completeness is checked here. Only
    // the title may be absent.
    if (!done_ || !type_ || !convo_ || !outcome_ || !source_) {
      return std::nullopt;
    }
    return TurnEnd{.convo = *convo_, .title = title_, .outcome = *outcome_, .source = *source_};
  }

  bool null() override {
    // A null title counts as absent.
    if (at_member_value()) {
      return member_ == Member::Title || member_ == Member::Other;
    }
    return scalar_elsewhere();
  }
  bool boolean(bool /*val*/) override { return plain_value(); }
  bool number_integer(number_integer_t /*val*/) override { return plain_value(); }
  bool number_unsigned(number_unsigned_t /*val*/) override { return plain_value(); }
  bool number_float(number_float_t /*val*/, const string_t& /*s*/) override {
    return plain_value();
  }
  bool binary(binary_t& /*val*/) override { return plain_value(); }

  bool string(string_t& val) override {
    if (!at_member_value()) {
      return scalar_elsewhere();
    }
    switch (member_) {
      case Member::Type:
        // The flag is set before the value is compared, but another type returns false and stops
        // the parse, so it never reaches a result.
        type_ = true;
        return val == "turn_end";
      case Member::Convo:
        convo_ = Uuid::parse(val);
        return convo_.has_value();
      case Member::Title:
        title_ = std::move(val);
        return true;
      case Member::Outcome:
        // An unknown word leaves this empty and rejects the whole event rather than choosing a
        // default.
        outcome_ = val == "ok"        ? std::optional(TurnOutcome::Ok)
                   : val == "error"   ? std::optional(TurnOutcome::Error)
                   : val == "stopped" ? std::optional(TurnOutcome::Stopped)
                                      : std::nullopt;
        return outcome_.has_value();
      case Member::Source:
        source_ = val == "user"         ? std::optional(TurnSource::User)
                  : val == "background" ? std::optional(TurnSource::Background)
                                        : std::nullopt;
        return source_.has_value();
      case Member::Other:
        return true;
    }
    return false;
  }

  bool start_object(std::size_t /*elements*/) override { return open(); }
  bool start_array(std::size_t /*elements*/) override {
    // The event itself must be an object.
    return depth_ > 0 && open();
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& val) override {
    // Keys inside nested values are passed over, so a "type" within an ignored member neither sets
    // member_ nor counts as a duplicate.
    if (depth_ != 1) {
      return true;
    }
    member_ = member_of(val);
    if (member_ == Member::Other) {
      return true;
    }
    // One bit per known member: Outcome has the value 3 and so uses bit 8. A second occurrence
    // rejects the event, even if the first was a null title. Unknown names may repeat.
    const auto bit = static_cast<unsigned>(1U << static_cast<unsigned>(member_));
    if ((seen_ & bit) != 0) {
      return false;
    }
    seen_ |= bit;
    return true;
  }

  // Returning false lets the parse end with a plain failure result instead of an exception.
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*ex*/) override {
    return false;
  }

 private:
  enum class Member : unsigned { Type, Convo, Title, Outcome, Source, Other };

  static Member member_of(std::string_view name) {
    if (name == "type") {
      return Member::Type;
    }
    if (name == "convo") {
      return Member::Convo;
    }
    if (name == "title") {
      return Member::Title;
    }
    if (name == "outcome") {
      return Member::Outcome;
    }
    if (name == "source") {
      return Member::Source;
    }
    return Member::Other;
  }

  // True when the next value is a member of the event object itself.
  bool at_member_value() const { return depth_ == 1; }

  // A number, boolean or binary value: fine inside an ignored member, the
  // wrong type for every member we read.
  bool plain_value() {
    if (at_member_value()) {
      return member_ == Member::Other;
    }
    return scalar_elsewhere();
  }

  // A scalar at the top is not an event; deeper ones belong to ignored members.
  bool scalar_elsewhere() const { return depth_ > 1; }

  // An object or array is accepted as the event itself or within an ignored member. A known member
  // takes no container, so any depth above 1 lies inside an ignored one, and member_ stays Other
  // until the next key at depth 1.
  bool open() {
    if (depth_ == 1 && member_ != Member::Other) {
      return false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    // Back at depth 0 the event object is complete; result() gives nothing before that.
    if (depth_ == 0) {
      done_ = true;
    }
    return true;
  }

  std::size_t depth_ = 0;
  Member member_ = Member::Other;
  unsigned seen_ = 0;
  bool done_ = false;
  bool type_ = false;
  std::optional<Uuid> convo_;
  std::optional<std::string> title_;
  std::optional<TurnOutcome> outcome_;
  std::optional<TurnSource> source_;
};

}  // namespace

// Accepts 32 hex digits, the hyphenated form of 36 characters, that form in braces (38), or after
// "urn:uuid:" (9 + 36 = 45). Braces or the prefix around the form without hyphens match no length
// and are refused.
std::optional<Uuid> Uuid::parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 45 && text.substr(0, kUrn.size()) == kUrn) {
    text.remove_prefix(kUrn.size());
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) {
    return std::nullopt;
  }
  Uuid out;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < out.bytes.size(); ++i) {
    // Hyphens stand before bytes 4, 6, 8 and 10, which is at text positions 8, 13, 18 and 23. The
    // length check above keeps every read within the text.
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') {
        return std::nullopt;
      }
      ++pos;
    }
    const int hi = base::hex_value(text[pos]);
    const int lo = base::hex_value(text[pos + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    // The first digit is the high half: "a3" gives 10 * 16 + 3 = 163.
    out.bytes[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    pos += 2;
  }
  return out;
}

// Gives the hyphenated lower-case form whichever form was parsed.
std::string Uuid::to_string() const {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out += '-';
    }
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

// Checks UTF-8 without keeping the bytes, so a character may be split between calls. needed counts
// the continuation bytes still due, and lo and hi bound the next one. Once bad is set, it stays
// set for the rest of the line.
void SseParser::feed_utf8(Utf8State& state, std::string_view bytes) {
  if (state.bad) {
    return;
  }
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (state.needed > 0) {
      if (b < state.lo || b > state.hi) {
        state.bad = true;
        return;
      }
      --state.needed;
      // A narrowed range holds only for the byte right after the lead byte; later ones take the
      // full continuation range.
      state.lo = 0x80;
      state.hi = 0xBF;
      continue;
    }
    if (b < 0x80) {
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      state.needed = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      state.needed = 2;
      // No overlong forms and no surrogates.
      if (b == 0xE0) {
        // E0 80 is refused here, since 80 is below A0; likewise ED A0, the start of a surrogate,
        // is above the limit 9F set below.
        state.lo = 0xA0;
      } else if (b == 0xED) {
        state.hi = 0x9F;
      }
    } else if (b >= 0xF0 && b <= 0xF4) {
      state.needed = 3;
      // No overlong forms and nothing above U+10FFFF.
      if (b == 0xF0) {
        state.lo = 0x90;
      } else if (b == 0xF4) {
        state.hi = 0x8F;
      }
    } else {
      state.bad = true;
      return;
    }
  }
}

// Returns the events completed by this chunk, often none. A last line without its LF waits in the
// line state for the next call.
std::vector<std::string> SseParser::push(std::string_view chunk) {
  std::vector<std::string> out;
  // Only the new bytes are searched for line ends: what is already buffered
  // is known to hold none.
  while (!chunk.empty()) {
    const void* found = std::memchr(chunk.data(), '\n', chunk.size());
    if (found == nullptr) {
      append_to_line(chunk);
      break;
    }
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
    const std::string_view rest_of_line = chunk.substr(0, lf);
    // A line wholly inside the chunk is handled in place, without a copy. One that began earlier
    // or is too long has to go through the line state.
    if (line_.empty() && !overlong_ && rest_of_line.size() <= kMaxLineBytes) {
      handle_line(rest_of_line, out);
    } else {
      append_to_line(rest_of_line);
      finish_line(out);
    }
    chunk.remove_prefix(lf + 1);
  }
  return out;
}

void SseParser::append_to_line(std::string_view bytes) {
  if (overlong_) {
    feed_utf8(overlong_utf8_, bytes);
    return;
  }
  if (line_.size() + bytes.size() <= kMaxLineBytes) {
    line_.append(bytes);
    return;
  }
  // The line can no longer be part of an event within the limit: stop keeping
  // its bytes, and remember only what decides its fate at its end.
  std::string head = line_.substr(0, kDataField.size());
  // The field name may be split between the buffer and the new bytes: with "dat" buffered, two
  // more bytes are taken to complete the five.
  head.append(bytes.substr(0, kDataField.size() - head.size()));
  overlong_ = true;
  overlong_is_data_ = head == kDataField;
  overlong_utf8_ = {};
  // The buffered bytes are checked before the new ones, as the checker must see the line in order;
  // this has to come before the buffer is emptied.
  feed_utf8(overlong_utf8_, line_);
  feed_utf8(overlong_utf8_, bytes);
  // Swapping with an empty string gives the memory back, which clear() need not do.
  std::string().swap(line_);
}

void SseParser::finish_line(std::vector<std::string>& out) {
  if (!overlong_) {
    handle_line(line_, out);
    line_.clear();
    return;
  }
  // The flag must be cleared whatever the outcome, or the next line would be taken as more of this
  // one.
  overlong_ = false;
  // A nonzero count means that the line ended in the middle of a character.
  const bool valid = !overlong_utf8_.bad && overlong_utf8_.needed == 0;
  // Mirrors handle_line for lines that were not kept: invalid text ends the event, a data line
  // makes the whole event too large, and any other field is ignored.
  if (!valid) {
    end_event(out);
  } else if (overlong_is_data_) {
    pending_.reset();
    skipping_event_ = true;
  }
}

void SseParser::handle_line(std::string_view line, std::vector<std::string>& out) {
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  // A line that is not valid UTF-8 acts like a blank one: data gathered before it is delivered,
  // and the line itself is lost.
  if (line.empty() || !base::is_valid_utf8(line)) {
    end_event(out);
    return;
  }
  // Other fields and comment lines are ignored and do not end the event.
  if (line.substr(0, kDataField.size()) != kDataField) {
    return;
  }
  std::string_view value = line.substr(kDataField.size());
  // Only one space belongs to the syntax: "data:  x" yields " x".
  if (!value.empty() && value.front() == ' ') {
    value.remove_prefix(1);
  }
  add_data(value);
}

void SseParser::end_event(std::vector<std::string>& out) {
  // The end of an oversized event yields nothing but clears the flag, so the next event is read
  // normally.
  if (skipping_event_) {
    skipping_event_ = false;
    pending_.reset();
    return;
  }
  // An event with an empty data line is delivered as empty text; one without data lines yields
  // nothing.
  if (pending_) {
    out.push_back(std::move(*pending_));
    pending_.reset();
  }
}

void SseParser::add_data(std::string_view value) {
  if (skipping_event_) {
    return;
  }
  // Counts the LF that joins two data lines: 3 bytes pending and 4 new ones make 8. A total equal
  // to the limit is still accepted.
  const std::size_t size = pending_ ? pending_->size() + 1 + value.size() : value.size();
  if (size > kMaxEventBytes) {
    pending_.reset();
    // What was gathered is given up at once, and further data lines are ignored until the event
    // ends, so its tail is not mistaken for an event.
    skipping_event_ = true;
    return;
  }
  if (pending_) {
    *pending_ += '\n';
    pending_->append(value);
  } else {
    pending_.emplace(value);
  }
}

std::optional<FeedEvent> parse_feed_event(std::string_view data) {
  // The JSON reader would skip a byte order mark, which is not JSON white space.
  if (data.substr(0, 3) == "\xEF\xBB\xBF") {
    return std::nullopt;
  }
  EventReader reader;
  bool ok = false;
  try {
    // Strict mode also refuses anything but white space after the object.
    ok = nlohmann::json::sax_parse(data, &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok) {
    return std::nullopt;
  }
  auto turn = reader.result();
  if (!turn) {
    return std::nullopt;
  }
  return FeedEvent{std::move(*turn)};
}

std::chrono::seconds reconnect_delay(std::uint32_t failures) {
  // Failures 0 to 4 give 1, 2, 4, 8 and 16 seconds; from 5 on, 32 is cut to 30. Limiting the
  // exponent also keeps the shift within the width of the type.
  const std::uint32_t exponent = std::min<std::uint32_t>(failures, 5);
  return std::chrono::seconds(std::min<std::uint32_t>(1U << exponent, 30));
}

std::optional<NotificationText> notification_text(const TurnEnd& turn, Suppress suppress) {
  if (suppress == Suppress::Yes) {
    return std::nullopt;
  }
  std::string title = "Zentrel";
  if (turn.title) {
    // The desktop takes the summary as a C string, which ends at the first
    // NUL: only what comes before it can ever be shown.
    const std::string_view shown = std::string_view(*turn.title).substr(0, turn.title->find('\0'));
    // Trimming comes after the cut at NUL, so a title with only white space before the NUL falls
    // back to the default.
    const std::string_view trimmed = trim_white_space(shown);
    if (!trimmed.empty()) {
      title = trimmed;
    }
  }
  std::string body;
  switch (turn.outcome) {
    case TurnOutcome::Ok:
      body = turn.source == TurnSource::User ? "Task complete \u2014 ready for your next message."
                                             : "Background task update.";
      break;
    case TurnOutcome::Error:
      body = turn.source == TurnSource::User ? "Task failed." : "Background task update failed.";
      break;
    // A stopped turn reads the same for both sources.
    case TurnOutcome::Stopped:
      body = "Task stopped.";
      break;
  }
  return NotificationText{.title = std::move(title), .body = std::move(body)};
}

NotificationText held_back_notification_text(std::size_t held_back) {
  return NotificationText{
      .title = "Zentrel",
      .body = held_back == 1 ? std::string("1 more task update.")
                             : std::to_string(held_back) + " more task updates.",
  };
}

std::string open_convo_script(const Uuid& convo) {
  // The id consists of hex digits and hyphens only, so it needs no escaping inside the quotes.
  // With "?." the script does nothing when the page has not defined the function.
  return "window.zentrelOpenConvo?.(\"" + convo.to_string() + "\")";
}

}  // namespace zentrel_desktop_core
