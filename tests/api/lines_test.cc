/*
 * Checks how the text of an event stream becomes JSON events, first line by line with
 * parse_event_line, then with LineSplitter, which takes pieces cut anywhere and passes each event
 * to a callback. A line counts only if it has the data prefix, a blank and exactly one valid JSON
 * value; others are dropped without an error. The split helper runs a list of pieces through a
 * fresh splitter, so the same text can be compared under different cuts. A last line without a
 * line break comes out only when finish() is called.
 */
#include "agent/api/lines.h"

#include <gtest/gtest.h>

namespace orvantis::api {
namespace {

struct LineCase {
  const char* name;
  std::string line;
  std::optional<Json> want;
};

TEST(ParseEventLine, KeepsOnlyDataLinesWithTheBlankThatParse) {
  // The byte FF can't occur in UTF-8 and becomes U+FFFD, written EF BF BD, so one bad byte does
  // not cost the whole event.
  std::vector<LineCase> cases = {
      {"object", R"(data: {"type": "text", "text": "hi"})", Json{{"type", "text"}, {"text", "hi"}}},
      {"blanks and carriage return around", "  data: {\"a\": 1}  \r", Json{{"a", 1}}},
      {"non-object value", "data: 5", Json(5)},
      {"string value", "data: \"x\"", Json("x")},
      {"blanks after the prefix", "data:    [1]", Json::array({1})},
      {"no blank after the colon", R"(data:{"a": 1})", std::nullopt},
      {"event name line", "event: text", std::nullopt},
      {"comment", ": keep-alive", std::nullopt},
      {"id field", "id: 7", std::nullopt},
      {"blank line", "", std::nullopt},
      {"only the prefix", "data: ", std::nullopt},
      {"broken JSON", R"(data: {"type": "text")", std::nullopt},
      {"two values", "data: {} {}", std::nullopt},
      {"capital prefix", "DATA: {}", std::nullopt},
      {"invalid UTF-8 replaced", "data: {\"t\": \"a\xff\"}", Json{{"t", "a\xEF\xBF\xBD"}}},
      {"Chinese", R"(data: {"text": "你好"})", Json{{"text", "你好"}}},
      {"nested 150000 deep", "data: {\"type\": \"tool_call\", \"arguments\": " + std::string(150000, '{') +
           std::string(150000, '}') + "}", std::nullopt},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_event_line(c.line), c.want);
  }
}

// With finish false, an incomplete last line stays inside the splitter and is missing from the
// result.
std::vector<Json> split(const std::vector<std::string>& pieces, bool finish = true) {
  std::vector<Json> out;
  LineSplitter s([&](Json e) { out.push_back(std::move(e)); });
  for (const std::string& p : pieces) s.feed(p);
  if (finish) s.finish();
  return out;
}

TEST(LineSplitter, DeliversEachLineAsSoonAsItIsComplete) {
  std::vector<Json> seen;
  LineSplitter s([&](Json e) { seen.push_back(std::move(e)); });
  // Holds one whole line, a blank line and the start of another, so exactly one event is due.
  s.feed("data: {\"n\": 1}\n\ndata: {\"n\"");
  ASSERT_EQ(seen.size(), 1u);
  s.feed(": 2}\r\n");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (Json{{"n", 2}}));
}

TEST(LineSplitter, GivesTheSameEventsWhateverTheChunking) {
  std::string reply =
      "event: text\ndata: {\"n\": 1}\n\ndata:{\"skipped\": 1}\n: comment\ndata: {bad\ndata: {\"n\": 2}\r\n\r\n"
      "data: {\"text\": \"中文\"}\n";
  std::vector<Json> whole = split({reply});
  std::vector<std::string> bytes;
  // Single bytes also cut through the middle of the Chinese characters and between a carriage
  // return and its line feed.
  for (char c : reply) bytes.emplace_back(1, c);
  EXPECT_EQ(split(bytes), whole);
  // Five lines start with data:, but one lacks the blank and one is broken JSON, which leaves
  // three.
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(whole[0], (Json{{"n", 1}}));
  EXPECT_EQ(whole[1], (Json{{"n", 2}}));
  EXPECT_EQ(whole[2], (Json{{"text", "中文"}}));
}

TEST(LineSplitter, NeverJoinsLines) {
  // One JSON value spread over two data lines is two broken lines, not one event.
  EXPECT_TRUE(split({"data: {\"a\":\ndata: 1}\n"}).empty());
  EXPECT_EQ(split({"data: 1\ndata: 2\n"}), (std::vector<Json>{1, 2}));
}

TEST(LineSplitter, HandlesALastLineWithoutBreakOnlyAtTheEnd) {
  EXPECT_TRUE(split({"data: {\"a\": 1}"}, false).empty());
  EXPECT_EQ(split({"data: {\"a\": 1}"}, true), (std::vector<Json>{Json{{"a", 1}}}));
}

}  // namespace
}  // namespace orvantis::api
