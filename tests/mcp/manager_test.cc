/*
 * Runs an MCPManager against child processes of the fake node server and checks what a caller
 * sees: which servers start, how their tools are named and declared, where a call is routed, and
 * what text comes back. The fixture drives each coroutine on the inherited event loop, one at a
 * time, so a test reads as start, then queries and dispatches, then stop. Between those steps the
 * manager and its servers stay alive, because they share that one loop. Tests that look up
 * processes rely on servers() keeping the order of the config.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/mcp/mcp.h"
#include "loop.h"

namespace orvantis::mcp {
namespace {

using testing::alive;
using testing::fake;
using testing::Loop;

TEST(ToolName, MakesEachPartSafeAndShort) {
  struct Case {
    const char* what;
    std::string server, tool, want;
  };
  // Two non-ASCII characters give two underscores, so "文件" between the two separators makes six in
  // a row. In the cut case 47 letters plus three replaced characters are 50 long, and the cut to
  // 48 leaves one underscore before the separator.
  const std::vector<Case> cases = {
      {"dot replaced", "files", "read.file", "mcp__files__read_file"},
      {"one underscore per non-ASCII character", "文件", "read", "mcp______read"},
      {"dash and underscore kept", "my-srv_1", "Get-It_2", "mcp__my-srv_1__Get-It_2"},
      {"each part cut to 48", std::string(60, 's'), std::string(50, 't'),
       "mcp__" + std::string(48, 's') + "__" + std::string(48, 't')},
      {"cut after replacing", std::string(47, 'a') + "ééé", "x", "mcp__" + std::string(47, 'a') + "___x"},
      {"empty tool name", "x", "", "mcp__x__"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tool_name(c.server, c.tool), c.want);
  }
}

class Manager : public Loop {
 protected:
  // The short stop limit keeps teardown quick; the test that measures stopping sets a longer one.
  Limits limits() {
    Limits l;
    // Well above a node start on a loaded machine: only the servers meant to miss it do.
    l.start = std::chrono::milliseconds(5000);
    l.stop = std::chrono::milliseconds(500);
    return l;
  }
  void start(MCPManager& m) {
    // Returns a bool because run() keeps the result in a std::optional, which cannot hold void.
    run([&]() -> asio::awaitable<bool> {
      co_await m.start();
      co_return true;
    });
  }
  void stop(MCPManager& m) {
    run([&]() -> asio::awaitable<bool> {
      co_await m.stop();
      co_return true;
    });
  }
  // Capturing by reference is fine here: run() holds the lambda and returns only after the
  // coroutine has ended. An exception from the manager comes out of this call.
  std::string dispatch(MCPManager& m, const std::string& name, Json args = Json::object()) {
    return run([&]() -> asio::awaitable<std::string> { co_return co_await m.dispatch(name, args); });
  }
};

TEST_F(Manager, StartsInOrderAndKeepsFailuresByName) {
  Json servers = {
      {"missing", {{"command", "/nonexistent/server"}}},
      {"files", fake({"--tool", "read.file", "--label", "files"})},
      {"slow", fake({"--silent"}, 120)},     // the start limit ends it first
      {"quiet", fake({"--silent"}, 0.3)},    // its own reply limit ends it first
      {"crash", fake({"--exit"})},
      {"junk", fake({"--number-line"})},
  };
  MCPManager m(servers, limits());
  start(m);

  // Entry order, not order of failing: "quiet" gives up after 0.3 s and "slow" only at the 5 s
  // start limit, yet "slow" is listed first.
  std::vector<std::pair<std::string, std::string>> want = {
      {"missing", "找不到命令：/nonexistent/server"},
      {"slow", "启动超时"},
      {"quiet", "quiet 响应超时（initialize）"},
      {"crash", "crash 断开了：无错误输出"},
      {"junk", "ValueError: junk 发来的消息不是 JSON 对象"},
  };
  EXPECT_EQ(m.failures(), want);
  EXPECT_EQ(m.failure("files"), nullptr);
  ASSERT_NE(m.failure("slow"), nullptr);
  EXPECT_TRUE(m.handles("mcp__files__read_file"));
  EXPECT_EQ(dispatch(m, "mcp__files__read_file"), "called read.file by files");

  // A failed server keeps running until the manager stops.
  int slow = *m.servers()[2]->pid();
  EXPECT_TRUE(alive(slow));
  stop(m);
  // "missing" names a command that does not exist, so there may be no pid to check.
  for (const auto& s : m.servers()) {
    if (s->pid()) {
      EXPECT_FALSE(alive(*s->pid())) << s->name();
    }
  }
}

// "a.b" and "a_b" both become "a_b" in a tool name, so their "x" tools collide. The later server
// takes over the call and the description, while the entry stays where the first one stood; "y"
// has no rival and remains with "a.b".
TEST_F(Manager, CollidingNamesRouteToTheLaterServerAtTheFirstPlace) {
  Json servers = {
      {"a.b", fake({"--tool", "x", "--tool", "y", "--label", "first"})},
      {"other", fake({"--tool", "z"})},
      {"a_b", fake({"--tool", "x", "--label", "second"})},
  };
  MCPManager m(servers, limits());
  start(m);
  Json decl = m.declarations();
  std::vector<std::string> names;
  for (const Json& d : decl) names.push_back(d["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"mcp__a_b__x", "mcp__a_b__y", "mcp__other__z"}));
  EXPECT_EQ(decl[0]["description"], "[MCP:a_b] tool x");
  EXPECT_EQ(decl[1]["description"], "[MCP:a.b] tool y");
  EXPECT_EQ(dispatch(m, "mcp__a_b__x"), "called x by second");
  EXPECT_EQ(dispatch(m, "mcp__a_b__y"), "called y by first");
  stop(m);
}

TEST_F(Manager, DeclaresDescriptionsAndSchemas) {
  MCPManager m(Json{{"fake", fake()}}, limits());
  start(m);
  Json decl = m.declarations();
  ASSERT_EQ(decl.size(), m.servers()[0]->tools().size());
  // An unknown name gives a null Json, so the comparison that uses it fails with a readable
  // message.
  auto find = [&](const std::string& name) {
    for (const Json& d : decl) {
      if (d["name"] == name) return d;
    }
    return Json();
  };
  Json echo = find("mcp__fake__echo");
  // The schema is compared with that of the first listed tool, so echo has to stay first in the
  // fake server's list.
  EXPECT_EQ(echo, (Json{{"type", "function"},
                        {"name", "mcp__fake__echo"},
                        {"description", "[MCP:fake] Echoes the message"},
                        {"parameters", m.servers()[0]->tools()[0]["inputSchema"]}}));
  // Descriptions are passed on uncut, even at 600 characters.
  EXPECT_EQ(find("mcp__fake__long")["description"], "[MCP:fake] " + std::string(600, 'd'));
  EXPECT_EQ(find("mcp__fake__nodesc")["description"], "[MCP:fake] ");
  EXPECT_EQ(find("mcp__fake__nodesc")["parameters"], (Json{{"type", "object"}, {"properties", Json::object()}}));
  stop(m);
}

// The order matters: the server must survive the failing tool and the malformed result, since the
// exit call ends it and the echo after that needs it gone.
TEST_F(Manager, DispatchTurnsEveryOutcomeIntoText) {
  MCPManager m(Json{{"fake", fake()}}, limits());
  start(m);
  EXPECT_EQ(dispatch(m, "mcp__fake__echo", {{"message", "hi"}}), "hi");
  EXPECT_EQ(dispatch(m, "mcp__fake__fail"), "MCP 调用失败：fake: 工具坏了");
  EXPECT_EQ(dispatch(m, "mcp__fake__bad_result"), "MCP 异常：ValueError: fake 的回复 result 不是 JSON 对象");
  EXPECT_EQ(dispatch(m, "mcp__fake__exit"), "MCP 调用失败：fake 断开了：无错误输出");
  // Whether the write or the read notices first that the server is gone is a race.
  EXPECT_THAT(dispatch(m, "mcp__fake__echo", {{"message", "hi"}}),
              ::testing::AnyOf("MCP 调用失败：fake 已经退出", "MCP 调用失败：fake 断开了：无错误输出"));
  EXPECT_FALSE(m.handles("mcp__fake__nothing"));
  // A name that handles() rejects is the exception to the rule: it throws instead of giving a
  // text, so callers ask handles() first.
  EXPECT_THROW(dispatch(m, "mcp__fake__nothing"), std::out_of_range);
  stop(m);
}

TEST_F(Manager, StopsAllServersAtOnceSoStubbornOnesCostOneLimit) {
  Limits l = limits();
  l.stop = std::chrono::milliseconds(1500);
  Json servers = {{"a", fake({"--ignore-term"})}, {"b", fake({"--ignore-term"})}, {"c", fake({"--ignore-term"})}};
  MCPManager m(servers, l);
  start(m);
  // Each server must have started before its pid is dereferenced below.
  ASSERT_TRUE(m.failures().empty());
  std::vector<int> pids;
  for (const auto& s : m.servers()) pids.push_back(*s->pid());
  auto began = std::chrono::steady_clock::now();
  // With a limit of 1500 ms the bound is 3000 ms: stopping together takes about 1500, one after
  // another about 4500.
  stop(m);
  // One after another, three servers that ignore the terminate signal would take three
  // stop limits; together they take one.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2 * l.stop);
  for (int pid : pids) EXPECT_FALSE(alive(pid)) << pid;
}

TEST_F(Manager, NoServersMeansNothingToDo) {
  // Config that is not an object (null, an array, a string) counts as no servers, and start and
  // stop must still run to their end.
  for (const Json& servers : {Json::object(), Json(), Json::array({1, 2}), Json("x")}) {
    SCOPED_TRACE(servers.dump());
    MCPManager m(servers);
    start(m);
    EXPECT_TRUE(m.servers().empty());
    EXPECT_TRUE(m.failures().empty());
    EXPECT_EQ(m.declarations(), Json::array());
    stop(m);
  }
}

}  // namespace
}  // namespace orvantis::mcp
