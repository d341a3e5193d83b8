#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fstream>

#include "agent/mcp/mcp.h"
#include "common/text.h"
#include "loop.h"

namespace orvantis::mcp {
namespace {

using testing::alive;
using testing::ends;
using testing::fake;
using testing::Loop;
using namespace boost::asio::experimental::awaitable_operators;

class Server : public Loop {
 protected:
  // Starts the server and returns "ok", or the MCPError's message.
  std::string try_start(MCPServer& s) {
    return run([&]() -> asio::awaitable<std::string> {
      try {
        co_await s.start();
      } catch (const MCPError& e) {
        co_return e.message();
      }
      co_return "ok";
    });
  }
  std::string call(MCPServer& s, const std::string& tool, Json args = Json::object()) {
    return run([&]() -> asio::awaitable<std::string> {
      try {
        co_return co_await s.call(tool, args);
      } catch (const MCPError& e) {
        co_return "MCPError: " + e.message();
      }
    });
  }
  void stop(MCPServer& s) {
    run([&]() -> asio::awaitable<bool> {
      co_await s.stop();
      co_return true;
    });
  }
};

TEST_F(Server, HandshakeUsesIdsOneAndTwoAndCallsCountOn) {
  MCPServer s("fake", fake());
  ASSERT_EQ(try_start(s), "ok");
  ASSERT_EQ(s.tools().size(), 17u);
  EXPECT_EQ(s.tools()[0]["name"], "echo");
  EXPECT_EQ(s.tools()[0]["inputSchema"]["properties"]["message"]["type"], "string");

  std::vector<std::string> lines = text::split(call(s, "received"), '\n');
  ASSERT_EQ(lines.size(), 4u);
  Json init = {{"jsonrpc", "2.0"},
               {"id", 1},
               {"method", "initialize"},
               {"params",
                {{"protocolVersion", PROTOCOL_VERSION},
                 {"capabilities", {{"tools", Json::object()}}},
                 {"clientInfo", {{"name", "orvantis-agent"}, {"version", "0.1.0"}}}}}};
  EXPECT_EQ(Json::parse(lines[0]), init);  // members in this order too
  EXPECT_EQ(Json::parse(lines[1]),
            (Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", Json::object()}}));
  EXPECT_EQ(Json::parse(lines[2]),
            (Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}, {"params", Json::object()}}));
  EXPECT_EQ(Json::parse(lines[3]),
            (Json{{"jsonrpc", "2.0"},
                  {"id", 3},
                  {"method", "tools/call"},
                  {"params", {{"name", "received"}, {"arguments", Json::object()}}}}));
  EXPECT_EQ(lines[3].find(' '), std::string::npos);
  stop(s);
}

TEST_F(Server, SkipsBannersOtherMessagesAndForeignIds) {
  MCPServer s("fake", fake({"--banner", "--noise", "--version", "1999-01-01"}));
  ASSERT_EQ(try_start(s), "ok");
  // Before each reply the server sends a notification, a request, the reply's id as a
  // string, a late reply to the previous id, and a line that is not JSON.
  EXPECT_EQ(call(s, "echo", {{"message", "你好"}}), "你好");
  EXPECT_EQ(call(s, "echo", {{"message", "again"}}), "again");
  stop(s);
}

TEST_F(Server, BuildsTheCallTextFromContent) {
  MCPServer s("fake", fake());
  ASSERT_EQ(try_start(s), "ok");
  struct Case {
    const char* tool;
    Json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"mixed", Json::object(), "a\n[image]\nb\n[非文本内容]"},
      {"empty", Json::object(), R"({"content": [], "isError": false, "note": "说明"})"},
      {"big", {{"size", 30000}}, std::string(24000, 'x')},
      {"fail", Json::object(), "MCPError: fake: 工具坏了"},
      {"fail_plain", Json::object(), R"(MCPError: fake: {"code": -32001})"},
      {"unknown", {{"a", 1}}, "called unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(call(s, c.tool, c.args), c.want);
  }
  EXPECT_THROW(call(s, "bad_result"), std::invalid_argument);
  stop(s);
}

TEST_F(Server, SkipsALineNestedTooDeepLikeAnyLineThatIsNotJson) {
  MCPServer s("fake", fake());
  ASSERT_EQ(try_start(s), "ok");
  EXPECT_EQ(call(s, "deep"), "after the deep line");
  stop(s);
}

TEST_F(Server, AcceptsReplyLinesOfSixteenMegabytes) {
  MCPServer s("fake", fake());
  ASSERT_EQ(try_start(s), "ok");
  EXPECT_EQ(call(s, "big", {{"size", 17 << 20}}), std::string(24000, 'x'));
  EXPECT_EQ(call(s, "echo", {{"message", "after"}}), "after");
  stop(s);
}

// Peak resident memory of this process in kB, after setting it back to the present.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
long peak_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

TEST_F(Server, ALongReplyLineIsCutAsItComesWhileOtherRequestsAreAnswered) {
  MCPServer slow("slow", fake()), other("other", fake());
  ASSERT_EQ(try_start(slow), "ok");
  ASSERT_EQ(try_start(other), "ok");
  testing::TempFile gate_dir("", 0600);
  std::string gate = gate_dir.path + ".open";
  reset_peak();
  long before = peak_kb();
  constexpr int SIZE = 48 << 20;
  std::string meanwhile;
  std::string cut = run([&]() -> asio::awaitable<std::string> {
    // The slow reply's line stays open until the other server has answered.
    auto answer_other = [&]() -> asio::awaitable<std::string> {
      Json args = {{"message", "meanwhile"}};
      meanwhile = co_await other.call("echo", args);
      std::ofstream(gate) << "open";
      co_return meanwhile;
    };
    Json args = {{"size", SIZE}, {"gate", gate}};
    std::tuple<std::string, std::string> both = co_await (slow.call("halfway", args) && answer_other());
    co_return std::get<0>(both);
  });
  ::unlink(gate.c_str());
  EXPECT_EQ(meanwhile, "meanwhile");
  EXPECT_EQ(cut, std::string(24000, 'x'));
#if !defined(__SANITIZE_ADDRESS__)
  // Under the address sanitizer freed pieces are held back on purpose, so only the
  // plain build can see that the line was never held whole.
  EXPECT_LT(peak_kb() - before, SIZE / 1024 / 4) << "the reply line was held whole";
#endif
  stop(slow);
  stop(other);
}

TEST_F(Server, AnOverLongLineFailsItsRequestOnly) {
  Limits small;
  small.max_line = 1 << 20;
  MCPServer s("fake", fake(), small);
  ASSERT_EQ(try_start(s), "ok");
  EXPECT_EQ(call(s, "big", {{"size", 3 << 20}}), "MCPError: fake 的回复太长（超过 1048576 字节）");
  EXPECT_EQ(call(s, "echo", {{"message", "in step"}}), "in step");
  stop(s);
}

TEST_F(Server, ConfiguredEnvironmentWinsOverOurs) {
  orvantis::testing::set_env("ORVANTIS_MCP_TEST", "outer");
  Json spec = fake();
  spec["env"] = {{"ORVANTIS_MCP_TEST", "inner"}, {"ORVANTIS_MCP_NUMBER", 5}};
  MCPServer s("fake", spec);
  ASSERT_EQ(try_start(s), "ok");
  EXPECT_EQ(call(s, "env", {{"name", "ORVANTIS_MCP_TEST"}}), "inner");
  EXPECT_EQ(call(s, "env", {{"name", "ORVANTIS_MCP_NUMBER"}}), "5");
  EXPECT_EQ(call(s, "env", {{"name", "HOME"}}), std::getenv("HOME"));
  stop(s);
  orvantis::testing::set_env("ORVANTIS_MCP_TEST", nullptr);
}

TEST_F(Server, StartFailuresHaveTheirTexts) {
  testing::TempFile plain("#!/bin/sh\n", 0644);
  struct Case {
    const char* what;
    Json spec;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no command", Json::object(), "fake 没有配置 command"},
      {"spec is no object", Json::array({1}), "fake 没有配置 command"},
      {"missing program path", {{"command", "/nonexistent/prog"}}, "找不到命令：/nonexistent/prog"},
      {"missing program name", {{"command", "orvantis-no-such-program"}}, "找不到命令：orvantis-no-such-program"},
      {"not executable", {{"command", plain.path}}, "没有执行权限：" + plain.path},
      {"exits at once, silent", fake({"--exit"}), "fake 断开了：无错误输出"},
      {"exits at once, 5000 characters of stderr", fake({"--exit", "--stderr", "5000"}),
       "fake 断开了：" + std::string(200, 'b')},
      {"never answers", fake({"--silent"}, 1), "fake 响应超时（initialize）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MCPServer s("fake", c.spec);
    EXPECT_EQ(try_start(s), c.want);
    stop(s);
    if (s.pid()) {
      EXPECT_FALSE(alive(*s.pid()));
    }
  }
  MCPServer loud("fake", fake({"--exit", "--stderr", "5000"}));
  try_start(loud);
  EXPECT_EQ(loud.stderr_tail(), std::string(1500, 'b'));
  stop(loud);
}

TEST_F(Server, EachLineRestartsTheReplyTimeLimit) {
  MCPServer s("fake", fake({}, 1));
  ASSERT_EQ(try_start(s), "ok");
  // Log lines every 100 ms for three seconds, three times the limit.
  EXPECT_EQ(call(s, "chatty", {{"ms", 3000}}), "done");
  stop(s);
}

// The time limit of each wait is its own, whatever waits came before it on the
// connection; a call that timed out leaves the connection usable.
TEST_F(Server, ALaterCallThatNeverAnswersTimesOutAndTheConnectionGoesOn) {
  MCPServer s("fake", fake({}, 1));
  ASSERT_EQ(try_start(s), "ok");
  EXPECT_EQ(call(s, "echo", {{"message", "first"}}), "first");
  EXPECT_EQ(call(s, "hang"), "MCPError: fake 响应超时（tools/call）");
  EXPECT_EQ(call(s, "hang"), "MCPError: fake 响应超时（tools/call）");
  EXPECT_EQ(call(s, "echo", {{"message", "after"}}), "after");
  stop(s);
}

TEST_F(Server, AServerThatExitedStaysGone) {
  MCPServer s("fake", fake());
  ASSERT_EQ(try_start(s), "ok");
  EXPECT_EQ(call(s, "exit"), "MCPError: fake 断开了：无错误输出");
  // Whether the write or the read notices first that the server is gone is a race.
  EXPECT_THAT(call(s, "echo", {{"message", "x"}}),
              ::testing::AnyOf("MCPError: fake 已经退出", "MCPError: fake 断开了：无错误输出"));
  stop(s);
}

TEST_F(Server, StopKillsWhatIgnoresTerminateAndWholeLaunchedGroups) {
  Limits quick;
  quick.stop = std::chrono::milliseconds(300);
  MCPServer stubborn("fake", fake({"--ignore-term"}), quick);
  ASSERT_EQ(try_start(stubborn), "ok");
  int pid = *stubborn.pid();
  stop(stubborn);
  EXPECT_FALSE(alive(pid));

  // A launcher whose real server is its child: terminating the launcher alone would
  // leave the server running.
  MCPServer launched("fake", fake({"--launch"}));
  ASSERT_EQ(try_start(launched), "ok");
  int server_pid = std::stoi(call(launched, "pid"));
  EXPECT_NE(server_pid, *launched.pid());
  stop(launched);
  EXPECT_FALSE(alive(*launched.pid()));
  // The launcher is reaped at once; its child, which got the same signal, may still be
  // on its way out (it is not ours to reap), so it is given a moment.
  EXPECT_TRUE(ends(server_pid));

  MCPServer never("fake", fake());
  stop(never);  // never started: nothing to do, nothing thrown
  EXPECT_FALSE(never.pid());
}

TEST_F(Server, CancellingACallPassesThroughAndTheDestructorKills) {
  int pid = 0;
  std::exception_ptr error;
  {
    auto s = std::make_unique<MCPServer>("fake", fake());
    ASSERT_EQ(try_start(*s), "ok");
    pid = *s->pid();
    asio::cancellation_signal cancel;
    asio::steady_timer soon(ctx, std::chrono::milliseconds(300));
    soon.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
    asio::co_spawn(ctx, s->call("chatty", {{"ms", 10000}}),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::string) {
                     error = e;
                     ctx.stop();
                   }));
    ctx.restart();
    ctx.run();
  }
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_TRUE(is_cancellation(e));
  }
  EXPECT_FALSE(alive(pid));
}

}  // namespace
}  // namespace orvantis::mcp
