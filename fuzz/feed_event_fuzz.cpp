// Reading an event never crashes, and what it reads survives a round trip
// through the backend's own JSON form.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "core/feed.hpp"

namespace {

using zentrel_desktop_core::TurnEnd;
using zentrel_desktop_core::TurnOutcome;
using zentrel_desktop_core::TurnSource;

// Keys and words must be those parse_feed_event reads, or the round trip fails. Any outcome
// besides Ok and Error is written as "stopped".
std::string write_event(const TurnEnd& turn) {
  nlohmann::json j = {
      {"type", "turn_end"},
      {"convo", turn.convo.to_string()},
      {"outcome", turn.outcome == TurnOutcome::Ok      ? "ok"
                  : turn.outcome == TurnOutcome::Error ? "error"
                                                       : "stopped"},
      {"source", turn.source == TurnSource::User ? "user" : "background"},
  };
  // The key is left out when there is no title, so an absent title doesn't come back as an empty
  // one.
  if (turn.title) {
    j["title"] = *turn.title;
  }
  return j.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto event = zentrel_desktop_core::parse_feed_event(text);
  // Rejected input is a normal result; only accepted events are checked further.
  if (!event) {
    return 0;
  }
  const TurnEnd& turn = std::get<TurnEnd>(*event);
  const auto again = zentrel_desktop_core::parse_feed_event(write_event(turn));
  // Testing again first keeps std::get off an empty result. A refused rewrite and a changed field
  // both abort, which the fuzzer reports as a crash.
  if (!again || std::get<TurnEnd>(*again) != turn) {
    std::abort();
  }
  (void)zentrel_desktop_core::notification_text(turn, zentrel_desktop_core::Suppress::No);
  (void)zentrel_desktop_core::open_convo_script(turn.convo);
  return 0;
}
