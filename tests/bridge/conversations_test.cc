// Opening a saved conversation of a hundred megabytes on the real bridge: the reading,
// parsing and drawing happen off the event loop, so other routes keep answering while
// the open is in flight, and the page is told how far it is.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "routes_fixture.h"

namespace orvantis::bridge {
namespace {

class LargeConversation : public RoutesTest {};

TEST_F(LargeConversation, OtherRoutesAnswerWhileItOpens) {
  // About 100 MB: a prompt, then calls whose outputs are 100 kB each.
  {
    stdfs::create_directories(orv() / "sessions");
    std::ofstream out(orv() / "sessions" / "big.json", std::ios::binary);
    out << R"({"id": "big", "items": [{"role": "user", "content": "整理所有日志"})";
    const std::string output(100000, 'x');
    for (int i = 0; i < 1000; ++i) {
      std::string id = "c" + std::to_string(i);
      out << R"(, {"type": "function_call", "name": "run_command", "arguments": "{\"cmd\": \"cat log\"}", "call_id": ")"
          << id << R"("}, {"type": "function_call_output", "call_id": ")" << id << R"(", "output": ")" << output
          << R"("})";
    }
    out << "]}";
  }
  start();

  std::atomic<bool> opened{false};
  testing::HttpReply reply;
  std::thread opener([&] {
    reply = post("/local/conversations/open", Json{{"id", "big"}});
    opened = true;
  });
  int answered_meanwhile = 0, failed = 0;
  bool progress_seen = false;
  std::chrono::milliseconds slowest{0};
  while (!opened) {
    auto t0 = std::chrono::steady_clock::now();
    testing::HttpReply info = get("/local/info");
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    if (opened) break;
    if (info.status != 200) ++failed;
    ++answered_meanwhile;
    slowest = std::max(slowest, took);
    Json p = body(get("/local/progress"));
    if (p["progress"].contains("conversation_open")) progress_seen = true;
  }
  opener.join();

  ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 200);
  Json view = body(reply);
  EXPECT_EQ(view["id"], "big");
  EXPECT_GT(view["entries"].size(), 1000u);
  EXPECT_EQ(failed, 0);
  EXPECT_GE(answered_meanwhile, 2) << "the loop answered other routes while the conversation was read";
  EXPECT_TRUE(progress_seen);
  RecordProperty("info_answers_during_open", answered_meanwhile);
  RecordProperty("slowest_info_ms", static_cast<int>(slowest.count()));
  // Whatever the page asks next sees the opened conversation.
  EXPECT_EQ(body(get("/local/conversations/current"))["id"], "big");
}

}  // namespace
}  // namespace orvantis::bridge
