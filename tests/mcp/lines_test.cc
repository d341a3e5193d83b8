// Long reply lines are cut as they arrive: what comes out must still parse, keep the
// reply's shape and the start of each text, and stay within the cut however long the
// line was or however it was split.
#include "agent/mcp/lines.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text.h"

namespace orvantis::mcp::detail {
namespace {

// The line fed in pieces of `step` bytes.
std::string through(const std::string& line, std::size_t step) {
  LongLine l;
  for (std::size_t at = 0; at < line.size(); at += step) l.add(std::string_view(line).substr(at, step));
  return l.take();
}

std::string reply_with(const std::string& text_json) {
  return R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":")" + text_json + R"("}]}})";
}

TEST(LongLine, AShortLineComesOutAsItWent) {
  std::string line = reply_with("héllo \\\"there\\\"");
  EXPECT_EQ(through(line, 3), line);
  LongLine l;
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(l.take(), "");
}

TEST(LongLine, ALongTextIsCutAndTheReplyStillParses) {
  struct Case {
    const char* name;
    std::string unit;  // repeated to make the text; every cut must land between units
  };
  std::vector<Case> cases = {
      {"ascii", "x"},
      {"three-byte characters", "字"},
      {"escaped quotes", "\\\""},
      {"four-digit escapes", "\\u00e9"},
      {"surrogate pairs", "\\ud83d\\ude00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    while (text.size() < 3 * LongLine::HELD) text += c.unit;
    for (std::size_t step : {std::size_t{1} << 16, std::size_t{4093}}) {
      std::string cut = through(reply_with(text) + "", step);
      ASSERT_LE(cut.size(), LongLine::HELD);
      std::optional<Json> msg = parse_json(cut);
      ASSERT_TRUE(msg) << cut.substr(cut.size() - 64);
      EXPECT_EQ((*msg)["id"], 7);
      std::string got = (*msg)["result"]["content"][0]["text"];
      Json whole = Json::parse("\"" + text + "\"");
      EXPECT_GE(text::char_count(got), LongLine::STRING_CHARS);
      EXPECT_EQ(got, whole.get<std::string>().substr(0, got.size()));
    }
  }
}

TEST(LongLine, ManyPiecesPastTheCutAreClosedAfterTheLastWholeOne) {
  std::string items;
  for (int i = 0; items.size() < 2 * LongLine::HELD; ++i)
    items += (i ? "," : "") + std::string(R"({"type":"text","text":")") + std::to_string(i) + std::string(100, 'y') + "\"}";
  std::string line = R"({"jsonrpc":"2.0","id":3,"result":{"content":[)" + items + "]}}";
  std::string cut = through(line, 1 << 16);
  ASSERT_LE(cut.size(), LongLine::HELD + 8);
  std::optional<Json> msg = parse_json(cut);
  ASSERT_TRUE(msg);
  const Json& content = (*msg)["result"]["content"];
  ASSERT_GT(content.size(), 100u);
  // The last piece may have been closed between its members.
  for (std::size_t i = 0; i + 1 < content.size(); ++i)
    EXPECT_EQ(content[i]["text"], std::to_string(i) + std::string(100, 'y'));
  EXPECT_EQ(content.back()["type"], "text");
}

TEST(LongLine, ALongLineThatIsNoJsonStaysNoJson) {
  for (const std::string& line : {std::string(LongLine::HELD * 2, 'n'),
                                  "{\"text\":\"" + std::string(LongLine::HELD * 2, 'n'),
                                  std::string(LongLine::HELD * 2, '[')}) {
    EXPECT_FALSE(parse_json(through(line, 1 << 16)));
  }
}

}  // namespace
}  // namespace orvantis::mcp::detail
