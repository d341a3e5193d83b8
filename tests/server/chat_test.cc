// The translation between the app's items and chat completions, both ways.
#include "server/upstream/upstream.h"

#include <gtest/gtest.h>

namespace orvantis::server::upstream {
namespace {

std::string sse(const Json& chunk) { return "data: " + dump_compact(chunk) + "\n\n"; }
Json delta(const Json& d, const Json& finish = nullptr) {
  return Json{{"choices", Json::array({Json{{"index", 0}, {"delta", d}, {"finish_reason", finish}}})}};
}

// A reply with two tool calls whose arguments are spread over chunks, fed one byte
// at a time so every line is cut everywhere.
TEST(ChatStream, AssemblesToolCallsFromFragmentsWhateverTheCuts) {
  std::string reply = ": keep-alive comment\n\n" + sse(delta({{"role", "assistant"}, {"content", "好的"}})) +
                      sse(delta({{"tool_calls", {{{"index", 0}, {"id", "c1"}, {"function", {{"name", "read_file"}, {"arguments", ""}}}}}}})) +
                      sse(delta({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "{\"path\""}}}}}}})) +
                      sse(delta({{"tool_calls", {{{"index", 1}, {"id", "c2"}, {"function", {{"name", "list_files"}, {"arguments", "{}"}}}}}}})) +
                      sse(delta({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", ": \"说明.md\"}"}}}}}}})) +
                      sse(delta(Json::object(), "tool_calls")) +
                      sse(Json{{"choices", Json::array()}, {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 7}}}}) +
                      "data: [DONE]";   // no final line break
  std::vector<std::string> texts;
  ChatStream cs([&](const std::string& t) { texts.push_back(t); });
  for (char ch : reply) cs.feed(std::string_view(&ch, 1));
  cs.finish();
  EXPECT_TRUE(cs.complete());
  EXPECT_EQ(texts, std::vector<std::string>{"好的"});
  EXPECT_TRUE(cs.has_usage());
  EXPECT_EQ(cs.input_tokens(), 12);
  EXPECT_EQ(cs.output_tokens(), 7);
  std::vector<Json> calls = cs.tool_call_events();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (Json{{"type", "tool_call"}, {"name", "read_file"}, {"arguments", {{"path", "说明.md"}}}, {"call_id", "c1"}}));
  EXPECT_EQ(calls[1]["name"], "list_files");
  EXPECT_EQ(calls[1]["arguments"], Json::object());
  Json items = cs.output_items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["content"][0]["text"], "好的");
  EXPECT_EQ(items[1], (Json{{"type", "function_call"}, {"call_id", "c1"}, {"name", "read_file"}, {"arguments", "{\"path\": \"说明.md\"}"}}));
}

TEST(ChatStream, NotesCutsErrorsAndCallsWithoutIds) {
  ChatStream cut([](const std::string&) {});
  cut.feed(sse(delta({{"content", "半"}})));
  cut.finish();
  EXPECT_FALSE(cut.complete());
  EXPECT_EQ(cut.output_bytes(), 3u);

  ChatStream failed([](const std::string&) {});
  failed.feed(sse(Json{{"error", {{"message", "model overloaded"}}}}));
  EXPECT_EQ(failed.error(), "model overloaded");

  ChatStream no_id([](const std::string&) {});
  no_id.feed(sse(delta({{"tool_calls", {{{"index", 0}, {"function", {{"name", "x"}, {"arguments", "not json"}}}}}}}, "tool_calls")));
  std::vector<Json> calls = no_id.tool_call_events();
  ASSERT_EQ(calls.size(), 1u);
  std::string id = calls[0]["call_id"];
  EXPECT_TRUE(id.starts_with("call_"));
  EXPECT_EQ(calls[0]["arguments"], Json::object());   // broken arguments reach the tool as none
  EXPECT_EQ(no_id.output_items()[0]["call_id"], id);  // and the item keeps the same id
  EXPECT_EQ(no_id.output_items()[0]["arguments"], "not json");

  ChatStream whole([](const std::string&) {});
  whole.feed_whole(R"({"choices":[{"message":{"role":"assistant","content":"整段"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})");
  EXPECT_TRUE(whole.complete());
  EXPECT_EQ(whole.output_items()[0]["content"][0]["text"], "整段");
}

TEST(ChatRequest, TurnsItemsIntoMessagesThatKeepCallsWithTheirOutputs) {
  Json input = Json::array({
      Json{{"role", "user"}, {"content", "做两件事"}},
      Json{{"type", "message"}, {"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", "好"}}}}},
      Json{{"type", "function_call"}, {"call_id", "a"}, {"name", "read_file"}, {"arguments", "{\"path\":\"x\"}"}},
      Json{{"type", "function_call"}, {"call_id", "b"}, {"name", "list_files"}, {"arguments", "{}"}},
      Json{{"type", "function_call_output"}, {"call_id", "a"}, {"output", "内容"}},
      Json{{"type", "function_call_output"}, {"call_id", "b"}, {"output", "(空目录)"}},
      Json{{"type", "function_call"}, {"call_id", "c"}, {"name", "read_file"}, {"arguments", "{}"}},
      Json{{"type", "function_call_output"}, {"call_id", "c"}, {"output", "x"}},
  });
  Json tools = Json::array({Json{{"type", "function"}, {"name", "read_file"}, {"description", "读"}, {"parameters", {{"type", "object"}}}}});
  Json body = chat_request(input, tools, "系统", "m", 100, true);
  Json m = body["messages"];
  ASSERT_EQ(m.size(), 7u) << m.dump();
  EXPECT_EQ(m[0], (Json{{"role", "system"}, {"content", "系统"}}));
  EXPECT_EQ(m[2]["content"], "好");
  ASSERT_EQ(m[2]["tool_calls"].size(), 2u);   // calls join the assistant message before them
  EXPECT_EQ(m[2]["tool_calls"][1]["function"]["name"], "list_files");
  EXPECT_EQ(m[3], (Json{{"role", "tool"}, {"tool_call_id", "a"}, {"content", "内容"}}));
  EXPECT_EQ(m[5]["content"], nullptr);        // a later call opens a message of its own
  EXPECT_EQ(m[5]["tool_calls"][0]["id"], "c");
  EXPECT_EQ(body["tools"][0], (Json{{"type", "function"}, {"function", {{"name", "read_file"}, {"description", "读"}, {"parameters", {{"type", "object"}}}}}}));
  EXPECT_EQ(body["max_tokens"], 100);
  EXPECT_EQ(body["stream_options"]["include_usage"], true);

  Json bare = chat_request(Json::array({Json{{"role", "user"}, {"content", "hi"}}}), Json::array(), "", "m", std::nullopt, false);
  EXPECT_FALSE(bare.contains("tools"));
  EXPECT_FALSE(bare.contains("stream_options"));
  EXPECT_EQ(bare["messages"].size(), 1u);

  for (const Json& bad : {Json(5), Json{{"type", "mystery"}}, Json{{"content", "no role"}}, Json{{"type", "function_call"}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(chat_request(Json::array({bad}), Json::array(), "", "m", std::nullopt, true), std::invalid_argument);
  }
}

}  // namespace
}  // namespace orvantis::server::upstream
