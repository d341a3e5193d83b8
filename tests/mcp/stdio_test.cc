// A stdio server that is a plain program of our own (tests/mcp/tiny_server.cc), so that
// these cases run wherever the module runs, with no script runtime at hand.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/mcp/mcp.h"
#include "common/fs.h"
#include "loop.h"
#include "platform/platform.h"
#include "support.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#endif

namespace orvantis::mcp {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

bool ended(int pid) {
#if defined(_WIN32)
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return true;
  bool gone = ::WaitForSingleObject(h, 10000) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return gone;
#else
  // Our own child is reaped by the module; a pid that no longer answers is gone.
  for (int i = 0; i < 1000 && ::kill(pid, 0) == 0; ++i) ::usleep(10000);
  return ::kill(pid, 0) != 0;
#endif
}

Json tiny(Json env = Json::object()) {
  stdfs::path program = fs::u8path(orvantis::testing::bin_dir()) / (platform::IS_WINDOWS ? "orvantis-test-mcp.exe" : "orvantis-test-mcp");
  return Json{{"command", fs::utf8(stdfs::absolute(program).make_preferred())}, {"args", Json::array()}, {"env", env}, {"timeout", 20}};
}

// The shared loop, without its skip on Windows: this server needs no node.
class Stdio : public testing::Loop {
 protected:
  void SetUp() override {}
  std::string start(MCPServer& s) {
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

TEST_F(Stdio, ConversesInUtf8AndTheConfiguredEnvironmentReachesTheServer) {
  MCPServer s("tiny", tiny({{"ORVANTIS_MCP_TEST", "里面 \"值\""}}));
  ASSERT_EQ(start(s), "ok");
  ASSERT_EQ(s.tools().size(), 4u);
  struct Case {
    const char* tool;
    Json args;
    std::string want;
  } cases[] = {
      {"echo", {{"message", "你好 \"世界\" & \\ 😀"}}, "你好 \"世界\" & \\ 😀"},
      {"echo", {{"message", std::string(100000, 'x')}}, std::string(24000, 'x')},
      {"env", {{"name", "ORVANTIS_MCP_TEST"}}, "里面 \"值\""},
      {"nothing", Json::object(), "MCPError: tiny: unknown tool nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(call(s, c.tool, c.args), c.want);
  }
  stop(s);
}

TEST_F(Stdio, StopEndsTheServerAndAServerThatQuitStaysGone) {
  MCPServer s("tiny", tiny());
  ASSERT_EQ(start(s), "ok");
  int pid = std::stoi(call(s, "pid"));
  EXPECT_EQ(pid, *s.pid());
  stop(s);
  EXPECT_TRUE(ended(pid));

  MCPServer quits("tiny", tiny());
  ASSERT_EQ(start(quits), "ok");
  EXPECT_EQ(call(quits, "quit"), "MCPError: tiny 断开了：无错误输出");
  EXPECT_TRUE(call(quits, "echo", {{"message", "x"}}).starts_with("MCPError: tiny "));
  stop(quits);
}

}  // namespace
}  // namespace orvantis::mcp
