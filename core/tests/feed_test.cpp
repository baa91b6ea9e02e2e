/*
 * Checks the path from the server's event stream to what the desktop shows. Stream bytes go
 * through SseParser and come out as event texts, parse_feed_event reads one such text into a
 * TurnEnd, and notification_text and open_convo_script build their output from the turn or its id.
 * Each stage is tested alone with handmade input, so a failure points at one stage. The parser
 * holds unfinished lines and events between pushes, so each run over a stream needs a new parser.
 */
#include "core/feed.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace zentrel_desktop_core {
namespace {

using Texts = std::vector<std::string>;

// Feeds one parser chunk by chunk and keeps the events in the order they came out. Whatever is
// unfinished after the last chunk stays in the caller's parser and is not reported.
Texts push_all(SseParser& parser, const std::vector<std::string>& chunks) {
  Texts out;
  for (const std::string& chunk : chunks) {
    for (std::string& text : parser.push(chunk)) {
      out.push_back(std::move(text));
    }
  }
  return out;
}

// The chunk borders in a row are only one of the divisions tried, so the expected events must
// follow from the joined bytes alone.
struct StreamCase {
  const char* what;
  std::vector<std::string> chunks;
  Texts expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.what; }

class SseSplitting : public testing::TestWithParam<StreamCase> {};

// The same bytes give the same events as given, all at once, and one byte at
// a time.
TEST_P(SseSplitting, YieldsTheEventsWhateverTheChunking) {
  const StreamCase& c = GetParam();
  std::string whole;
  for (const std::string& chunk : c.chunks) {
    whole += chunk;
  }
  std::vector<std::string> bytes;
  for (char b : whole) {
    // The count-and-character constructor makes a string of exactly one byte, whatever its value.
    bytes.emplace_back(1, b);
  }
  for (const auto& chunks : {c.chunks, std::vector<std::string>{whole}, bytes}) {
    // A parser used for an earlier division could still hold an event. The row "an unfinished
    // event stays pending" leaves "b" behind, and with a shared parser the next run would give
    // "b\na" instead of "a".
    SseParser parser;
    EXPECT_EQ(push_all(parser, chunks), c.expected) << c.what;
  }
}

// An empty line ends an event, and its data lines are joined with one line feed: "data:a" and
// "data:  b" lose at most one space after the colon and give "a\n b". A line of invalid UTF-8 acts
// like an empty line and is itself lost, so "a", a bad line and "b" give two events. Where the bad
// line comes first, nothing is pending and only "b" comes out.
INSTANTIATE_TEST_SUITE_P(
    Cases, SseSplitting,
    testing::Values(
        StreamCase{"CR and LF in different chunks", {"data: x\r", "\n\r\n"}, {"x"}},
        StreamCase{
            "split inside a multi-byte character", {"data: caf\xC3", "\xA9\n\n"}, {"caf\xC3\xA9"}},
        StreamCase{"one space is dropped, further ones stay", {"data:a\ndata:  b\n\n"}, {"a\n b"}},
        StreamCase{"an empty data line is an empty event", {"data:\n\n"}, {""}},
        StreamCase{"two empty data lines hold one line feed", {"data:\ndata:\n\n"}, {"\n"}},
        StreamCase{"other fields and comments are ignored",
                   {"event: x\nid: 1\nretry: 5\n: hi\ndata: a\nevent: y\n:c\ndata: b\n\n"},
                   {"a\nb"}},
        StreamCase{"only fields, no data, gives nothing", {"event: x\nid: 2\n\n"}, {}},
        StreamCase{"a bare field name or another case is not data",
                   {"data\nDATA: x\n data: y\nData:z\n\n"},
                   {}},
        StreamCase{"empty lines with nothing pending give nothing", {"\n\r\n\n"}, {}},
        StreamCase{"two events in one chunk, in order", {"data: 1\n\ndata: 2\n\n"}, {"1", "2"}},
        StreamCase{
            "invalid UTF-8 ends the event early", {"data: a\ndata: \xFF\ndata: b\n\n"}, {"a", "b"}},
        StreamCase{
            "an overlong encoding is invalid", {"data: a\n\xC0\xAF\ndata: b\n\n"}, {"a", "b"}},
        StreamCase{"a lone CR does not end a line", {"data: a\rb\r\n\n"}, {"a\rb"}},
        StreamCase{"only the CR right before LF is dropped", {"data: a\r\r\n\n"}, {"a\r"}},
        StreamCase{"an unfinished event stays pending", {"data: a\n\ndata: b\n"}, {"a"}},
        StreamCase{"a truncated character at the end of a line is invalid",
                   {"data: a\xE2\x82\ndata: b\n\n"},
                   {"b"}}));

// The second push stops in the middle of a line and the third brings both its end and the empty
// line. The finished line "a" and the partial line "data: b" must therefore both survive between
// calls.
TEST(SseParser, KeepsAnEventWaitingAcrossPushes) {
  SseParser parser;
  EXPECT_TRUE(parser.push("data: a\n").empty());
  EXPECT_TRUE(parser.push("data: b").empty());
  EXPECT_EQ(parser.push("\n\n"), (Texts{"a\nb"}));
}

// The count covers the value only, without the field name and the line feed, so it can be compared
// directly with kMaxEventBytes.
std::string data_line(std::size_t value_bytes) {
  return "data: " + std::string(value_bytes, 'x') + "\n";
}

// The limit applies to the event's joined data, not to the length of a line: a value of exactly
// the limit passes although "data: " makes its line six bytes longer. An event over the limit is
// dropped up to its empty line, and the event "next" behind it shows that the parser has found its
// place again.
TEST(SseParser, DropsEventsBeyondTheLimitAndStaysInSync) {
  const std::size_t limit = SseParser::kMaxEventBytes;
  const std::string at_limit(limit, 'x');
  struct Case {
    const char* what;
    std::string stream;
    Texts expected;
  };
  // Only data counts towards the limit, so a comment of three times the limit leaves "a" and "b"
  // in one event. Overlong lines are still checked as UTF-8 to their end: the \xFF after 2 * limit
  // bytes ends the pending event, which is why "a" and "b" come out apart in that row.
  const std::vector<Case> cases = {
      {"an event of exactly the limit passes", data_line(limit) + "\n", {at_limit}},
      {"so it does with CRLF line ends", "data: " + at_limit + "\r\n\r\n", {at_limit}},
      {"one byte more is dropped, the next event passes",
       data_line(limit + 1) + "\ndata: next\n\n",
       {"next"}},
      {"many short lines add up past the limit",
       data_line(limit / 2) + data_line(limit / 2) + "data: tail\n\ndata: next\n\n",
       {"next"}},
      {"data lines after the overflow do not start a new event",
       data_line(4 * limit) + "data: same event\n\ndata: next\n\n",
       {"next"}},
      {"an overlong comment line is ignored inside an event",
       "data: a\n:" + std::string(3 * limit, 'c') + "\ndata: b\n\n",
       {"a\nb"}},
      {"an overlong invalid line ends the event like an empty line",
       "data: a\n" + std::string(2 * limit, 'c') + "\xFF\ndata: b\n\n",
       {"a", "b"}},
      {"an overlong data line of invalid UTF-8 ends the event",
       "data: a\ndata: \xFF" + std::string(2 * limit, 'c') + "\ndata: b\n\n",
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    SseParser whole;
    EXPECT_EQ(whole.push(c.stream), c.expected) << c.what;
    // Awkward chunk sizes cross the limit inside and between pushes.
    for (std::size_t size : {std::size_t{4093}, limit - 1, limit + 3}) {
      // With chunks of limit - 1 bytes, the first push of the "exactly the limit" row holds the 6
      // bytes of "data: " and limit - 7 bytes of the value. The last 7 value bytes come with the
      // second push, so the count has to carry over.
      SseParser parser;
      Texts got;
      for (std::size_t at = 0; at < c.stream.size(); at += size) {
        // substr shortens the last piece, so the stream's size need not be a multiple of the chunk
        // size.
        for (std::string& t : parser.push(std::string_view(c.stream).substr(at, size))) {
          got.push_back(std::move(t));
        }
      }
      EXPECT_EQ(got, c.expected) << c.what << " in chunks of " << size;
    }
  }
}

// No single push sees more than one byte here, so the line can only be recognized as too long from
// what the parser has counted over earlier pushes.
TEST(SseParser, DropsAnOverlongLineArrivingByteByByte) {
  SseParser parser;
  const std::string line = data_line(SseParser::kMaxEventBytes + 100);
  Texts got;
  for (char b : line + "\ndata: next\n\n") {
    // The view points at the loop variable, which holds another byte in the next round. The parser
    // must copy what it wants to keep.
    for (std::string& t : parser.push(std::string_view(&b, 1))) {
      got.push_back(std::move(t));
    }
  }
  EXPECT_EQ(got, (Texts{"next"}));
}

// Must stay in the lower-case hyphenated form, because the Uuid test compares the output of
// to_string with it.
constexpr const char* kConvo = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The default outcome and source match those in kBase, so turn(std::nullopt) is the result
// expected for event(kBase). The parsed id is dereferenced unchecked, which relies on kConvo being
// valid.
TurnEnd turn(std::optional<std::string> title, TurnOutcome outcome = TurnOutcome::Ok,
             TurnSource source = TurnSource::User) {
  return TurnEnd{.convo = *Uuid::parse(kConvo),
                 .title = std::move(title),
                 .outcome = outcome,
                 .source = source};
}

TEST(Uuid, ReadsEveryStandardFormAndPrintsLowerHyphenated) {
  for (const char* text :
       {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    const auto id = Uuid::parse(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->to_string(), kConvo) << text;
  }
  // Braces and the "urn:uuid:" prefix are accepted only around the hyphenated form, and nothing is
  // trimmed. "67e5504410b1-426f-9247-bb680e5fe0c8-" has the right 36 characters and four hyphens
  // but in the wrong places, so checking length and hyphen count would not be enough. The "+7" row
  // rules out reading digits with a number parser that takes a sign.
  for (const char* text :
       {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0c8a",
        "67e5504410b1-426f-9247-bb680e5fe0c8-", "67e55044-10b1-426f-9247_bb680e5fe0c8",
        "g7e55044-10b1-426f-9247-bb680e5fe0c8", "{67e5504410b1426f9247bb680e5fe0c8}",
        "(67e55044-10b1-426f-9247-bb680e5fe0c8)", "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
        "uuid:67e55044-10b1-426f-9247-bb680e5fe0c8x", " 67e55044-10b1-426f-9247-bb680e5fe0c8",
        "+7e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_FALSE(Uuid::parse(text)) << text;
  }
}

// An empty expected value means that the text must be refused as a whole, not that it yields an
// event without content.
struct EventCase {
  const char* what;
  std::string json;
  std::optional<TurnEnd> expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.what; }

class FeedEventParsing : public testing::TestWithParam<EventCase> {};

TEST_P(FeedEventParsing, ReadsOnlyValidEvents) {
  const EventCase& c = GetParam();
  const auto got = parse_feed_event(c.json);
  if (c.expected) {
    ASSERT_TRUE(got) << c.what;
    // std::get throws if the event holds another alternative, so an event of the wrong type fails
    // the row too.
    EXPECT_EQ(std::get<TurnEnd>(*got), *c.expected) << c.what;
  } else {
    EXPECT_FALSE(got) << c.what;
  }
}

// The required members without braces and without the type, so that a row can append members or
// put the type in another place.
const std::string kBase =
    R"("convo":"67e55044-10b1-426f-9247-bb680e5fe0c8","outcome":"ok","source":"user")";

// Puts the type first. The members must not be empty, since the comma before them would then leave
// invalid JSON.
std::string event(const std::string& members) { return R"({"type":"turn_end",)" + members + "}"; }

// Known members may appear once only, even with the same value again, and "title":null counts as
// an appearance. Unknown members may repeat and hold anything, and a "type" nested inside one does
// not count as the event's own. JSON white space may surround the object, but a byte order mark, a
// comment or a second value may not. The "unfinished" row keeps 40 bytes: 19 for the type with its
// comma, 9 up to the id's opening quote and the id's first 12 characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, FeedEventParsing,
    testing::Values(
        EventCase{"minimal", event(kBase), turn(std::nullopt)},
        EventCase{"null title is absent", event(kBase + R"(,"title":null)"), turn(std::nullopt)},
        EventCase{"title", event(kBase + R"(,"title":"Plan \u00e9")"), turn("Plan \xC3\xA9")},
        EventCase{"type last, white space around",
                  " \t\r\n{" + kBase + R"(,"type":"turn_end"})" + " \n", turn(std::nullopt)},
        EventCase{
            "extra members of any kind are ignored",
            event(kBase +
                  R"(,"x":{"type":"other","a":[1,{"b":null}],"a":2},"y":[true,1.5],"z":null)"),
            turn(std::nullopt)},
        EventCase{"a repeated extra member is ignored", event(kBase + R"(,"x":1,"x":"2")"),
                  turn(std::nullopt)},
        EventCase{
            "error and background",
            event(
                R"("convo":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","outcome":"error","source":"background")"),
            turn(std::nullopt, TurnOutcome::Error, TurnSource::Background)},
        EventCase{
            "stopped, plain id",
            event(
                R"("convo":"67e5504410b1426f9247bb680e5fe0c8","outcome":"stopped","source":"user")"),
            turn(std::nullopt, TurnOutcome::Stopped)},
        EventCase{"another type", R"({"type":"turn_start",)" + kBase + "}", std::nullopt},
        EventCase{"no type", "{" + kBase + "}", std::nullopt},
        EventCase{"type twice", event(kBase + R"(,"type":"turn_end")"), std::nullopt},
        EventCase{
            "outcome in capitals",
            event(
                R"("convo":"67e55044-10b1-426f-9247-bb680e5fe0c8","outcome":"OK","source":"user")"),
            std::nullopt},
        EventCase{"no source",
                  event(R"("convo":"67e55044-10b1-426f-9247-bb680e5fe0c8","outcome":"ok")"),
                  std::nullopt},
        EventCase{"no convo", event(R"("outcome":"ok","source":"user")"), std::nullopt},
        EventCase{"outcome twice", event(kBase + R"(,"outcome":"ok")"), std::nullopt},
        EventCase{"title twice", event(kBase + R"(,"title":null,"title":"a")"), std::nullopt},
        EventCase{"text after the object", event(kBase) + " x", std::nullopt},
        EventCase{"a second value", event(kBase) + event(kBase), std::nullopt},
        EventCase{"a bad convo", event(R"("convo":"not-a-uuid","outcome":"ok","source":"user")"),
                  std::nullopt},
        EventCase{"a convo of the wrong type",
                  event(R"("convo":42,"outcome":"ok","source":"user")"), std::nullopt},
        EventCase{"a title of the wrong type", event(kBase + R"(,"title":7)"), std::nullopt},
        EventCase{
            "an object as outcome",
            event(
                R"("convo":"67e55044-10b1-426f-9247-bb680e5fe0c8","outcome":{"ok":null},"source":"user")"),
            std::nullopt},
        EventCase{"an array as type", "{\"type\":[\"turn_end\"]," + kBase + "}", std::nullopt},
        EventCase{"the array form",
                  R"(["turn_end","67e55044-10b1-426f-9247-bb680e5fe0c8",null,"ok","user"])",
                  std::nullopt},
        EventCase{"a string", R"("turn_end")", std::nullopt}, EventCase{"empty", "", std::nullopt},
        EventCase{"unfinished", event(kBase).substr(0, 40), std::nullopt},
        EventCase{"a byte order mark first", "\xEF\xBB\xBF" + event(kBase), std::nullopt},
        EventCase{"a comment", event(kBase) + " // c", std::nullopt},
        EventCase{"a lone surrogate escape", event(kBase + R"(,"title":"\ud800")"), std::nullopt},
        EventCase{"invalid UTF-8 in a string", event(kBase + ",\"title\":\"\xFF\""),
                  std::nullopt}));

TEST(ReconnectDelay, DoublesUpToThirtySeconds) {
  // The delay is 2^failures seconds with a cap of 30: 4 failures give 16, and 5 would give 32 and
  // are cut to 30. The rows from 31 on cover counts where a plain 32-bit shift would overflow or
  // be undefined, so the cap has to take effect before that.
  const std::vector<std::pair<std::uint32_t, long>> cases = {
      {0, 1},  {1, 2},  {2, 4},   {3, 8},   {4, 16},
      {5, 30}, {6, 30}, {31, 30}, {32, 30}, {UINT32_MAX, 30}};
  for (const auto& [failures, seconds] : cases) {
    EXPECT_EQ(reconnect_delay(failures).count(), seconds) << failures;
  }
}

TEST(NotificationText, TitleIsTrimmedOrFallsBack) {
  // The title ends at its first NUL and is trimmed after that cut: " Plan \0tail" becomes " Plan "
  // and then "Plan". If nothing is left, the program's name is used. Strings with a NUL are given
  // with their length, because a std::string made from the bare literal would stop at the NUL and
  // the row would test nothing.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"  Plan  ", "Plan"},
      {"\t\n A b \r", "A b"},
      {"\u00A0\u3000Plan\u2003\u2029", "Plan"},
      {"\u200BPlan", "\u200BPlan"},  // zero width space is not white space
      {"   ", "Zentrel"},
      {"\u00A0\u2028", "Zentrel"},
      {"", "Zentrel"},
      {std::nullopt, "Zentrel"},
      {std::string("\0Plan", 5), "Zentrel"},
      {std::string(" \0 ", 3), "Zentrel"},
      {std::string(" Plan \0tail", 11), "Plan"},
  };
  for (const auto& [title, expected] : cases) {
    const auto text = notification_text(turn(title), Suppress::No);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->title, expected) << title.value_or("<none>");
  }
}

// A stopped turn has the same text for both sources; the other outcomes are worded by source.
TEST(NotificationText, BodyBySourceAndOutcome) {
  struct Case {
    TurnSource source;
    TurnOutcome outcome;
    const char* body;
  };
  for (const Case& c : {
           Case{TurnSource::User, TurnOutcome::Ok,
                "Task complete \u2014 ready for your next message."},
           Case{TurnSource::User, TurnOutcome::Error, "Task failed."},
           Case{TurnSource::User, TurnOutcome::Stopped, "Task stopped."},
           Case{TurnSource::Background, TurnOutcome::Ok, "Background task update."},
           Case{TurnSource::Background, TurnOutcome::Error, "Background task update failed."},
           Case{TurnSource::Background, TurnOutcome::Stopped, "Task stopped."},
       }) {
    const auto text = notification_text(turn("t", c.outcome, c.source), Suppress::No);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->body, c.body);
    // Suppression is checked for each pair, so that no outcome, not even an error, gets past it.
    EXPECT_FALSE(notification_text(turn("t", c.outcome, c.source), Suppress::Yes));
  }
}

TEST(NotificationText, HeldBackTasksAreCountedInOneSummary) {
  // The count decides between "update" and "updates", so 1 needs a row of its own.
  EXPECT_EQ(held_back_notification_text(1), (NotificationText{"Zentrel", "1 more task update."}));
  EXPECT_EQ(held_back_notification_text(997),
            (NotificationText{"Zentrel", "997 more task updates."}));
}

// The script is built from the parsed id, not from the text it came from, so the prefix and the
// capitals are gone. Only hexadecimal digits and hyphens can appear between the quotes, which need
// no escaping. The "?." makes the call do nothing on a page that has not defined the hook.
TEST(OpenConvoScript, CallsTheHookWithTheLowerCaseId) {
  EXPECT_EQ(open_convo_script(*Uuid::parse("urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8")),
            "window.zentrelOpenConvo?.(\"67e55044-10b1-426f-9247-bb680e5fe0c8\")");
}

}  // namespace
}  // namespace zentrel_desktop_core
