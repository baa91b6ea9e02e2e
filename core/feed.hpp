#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zentrel_desktop_core {

// A 128-bit identifier as the backend writes conversation ids.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Any of the standard text forms: "67e55044-10b1-426f-9247-bb680e5fe0c8",
  // the same 32 digits without hyphens, braced "{…}" or "urn:uuid:…".
  // Hexadecimal digits in either case. Nothing on anything else.
  static std::optional<Uuid> parse(std::string_view text);

  // Lower-case hyphenated form, 36 characters.
  std::string to_string() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

enum class TurnOutcome { Ok, Error, Stopped };
enum class TurnSource { User, Background };

// A turn of a conversation has ended: the backend finished, failed or stopped a task.
struct TurnEnd {
  Uuid convo;
  std::optional<std::string> title;
  TurnOutcome outcome = TurnOutcome::Ok;
  TurnSource source = TurnSource::User;
  friend bool operator==(const TurnEnd&, const TurnEnd&) = default;
};

using FeedEvent = std::variant<TurnEnd>;

// Splits one server-sent event stream into the data texts of its events.
// Make one per response body and drop it with the body. Not thread-safe.
//
// Each event's data is limited to kMaxEventBytes: an event that grows beyond
// it is dropped whole and the parser skips to the blank line that ends it, so
// the events after it come through unchanged. Memory stays bounded by about
// twice the limit however long a line is.
class SseParser {
 public:
  static constexpr std::size_t kMaxEventBytes = std::size_t{1} << 20;

  // Takes the next piece of the body, which may end anywhere (inside a line,
  // between CR and LF, inside a multi-byte character), and returns the data
  // texts of the events it completed, in stream order. Runs in time linear in
  // the bytes received, however the body is cut into pieces.
  std::vector<std::string> push(std::string_view chunk);

 private:
  // Streaming check of one overlong line whose bytes are not kept.
  struct Utf8State {
    std::uint8_t needed = 0;  // continuation bytes still expected
    std::uint8_t lo = 0x80;   // allowed range of the next continuation byte
    std::uint8_t hi = 0xBF;
    bool bad = false;
  };

  void append_to_line(std::string_view bytes);
  void finish_line(std::vector<std::string>& out);
  void handle_line(std::string_view line, std::vector<std::string>& out);
  void end_event(std::vector<std::string>& out);
  void add_data(std::string_view value);
  static void feed_utf8(Utf8State& state, std::string_view bytes);

  std::string line_;  // the incomplete line, while it is within the limit
  bool overlong_ = false;
  bool overlong_is_data_ = false;
  Utf8State overlong_utf8_;
  std::optional<std::string> pending_;
  bool skipping_event_ = false;  // the current event outgrew the limit
};

// One event from its data text; nothing when the text is not a valid event.
std::optional<FeedEvent> parse_feed_event(std::string_view data);

// The pause before the next connection attempt after `failures` consecutive
// failures: 1, 2, 4, 8, 16, then 30 seconds.
std::chrono::seconds reconnect_delay(std::uint32_t failures);

struct NotificationText {
  std::string title;
  std::string body;
  friend bool operator==(const NotificationText&, const NotificationText&) = default;
};

// Whether the main window is in front of the user, in which case no
// notification is shown.
enum class Suppress { No, Yes };

std::optional<NotificationText> notification_text(const TurnEnd& turn, Suppress suppress);

// The notification that stands for `held_back` finished tasks that came too
// fast to be shown one by one: "Zentrel", "3 more task updates."
NotificationText held_back_notification_text(std::size_t held_back);

// Script for the backend's web UI that opens the conversation; does nothing on
// a page that does not define the hook.
std::string open_convo_script(const Uuid& convo);

}  // namespace zentrel_desktop_core
