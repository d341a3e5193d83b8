// Remote servers over Streamable HTTP (a scripted server from testkit/ and the real
// server-everything from npm), and the newer parts of the protocol over both ways:
// tool lists in pages, list changes, progress, and cancelled calls.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <filesystem>
#include <fstream>

#include "agent/mcp/mcp.h"
#include "loop.h"
#include "remote.h"

namespace orvantis::mcp {
namespace {

using testing::alive;
using testing::Child;
using testing::EVERYTHING;
using testing::fake;
using testing::free_port;
using testing::HttpFake;
using testing::Loop;
using testing::remote;

class Remote : public Loop {
 protected:
  struct Outcome {
    std::string failure, answer, version;
    std::vector<std::string> tools;
    std::vector<Json> progress;
  };
  // Starts a manager with the one server `entry` as "r", calls `tool` when it started,
  // and stops it.
  Outcome start_call_stop(const Json& entry, const std::string& tool = "", Json args = Json::object()) {
    MCPManager m(Json{{"r", entry}});
    Outcome o;
    m.on_progress = [&](const std::string&, const Json& p) { o.progress.push_back(p); };
    run([&]() -> asio::awaitable<bool> {
      co_await m.start();
      if (!m.failures().empty()) {
        o.failure = m.failures()[0].second;
      } else {
        for (const Json& t : m.servers()[0]->tools()) o.tools.push_back(t["name"]);
        o.version = m.servers()[0]->protocol_version();
        if (!tool.empty()) o.answer = co_await m.dispatch("mcp__r__" + tool, args);
      }
      co_await m.stop();
      co_return true;
    });
    return o;
  }
};

TEST(Address, PlainHttpOnlyForLoopback) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8080/mcp", true}, {"http://localhost/mcp", true},      {"HTTP://[::1]:3/mcp", true},
      {"http://127.9.9.9/mcp", true},      {"https://mcp.example.com/x", true}, {"http://example.com/mcp", false},
      {"http://127.0.0.1.example.com/", false}, {"http://user@10.0.0.1/", false}, {"ftp://127.0.0.1/", false},
      {"https:///nohost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(!address_problem(c.url).has_value(), c.ok);
  }
}

TEST_F(Remote, SpeaksJsonAndEventStreamRepliesWithSessionAndVersionHeaders) {
  for (const std::string mode : {"json", "sse"}) {
    SCOPED_TRACE(mode);
    HttpFake server(mode);
    Outcome o = start_call_stop(remote(server.url, 20, {{"Authorization", "Bearer secret-123"}}), "echo", {{"message", "你好"}});
    ASSERT_EQ(o.failure, "");
    EXPECT_EQ(o.tools, (std::vector<std::string>{"echo", "work", "grow"}));
    EXPECT_EQ(o.answer, "echo: 你好");
    EXPECT_EQ(o.version, "2025-03-26");  // the older revision the server answered with

    // The standing stream is asked for once (this server offers none) and runs beside
    // the POSTs; the rest come in order.
    std::vector<Json> log, standing;
    for (Json& r : server.log()) (r["method"] == "GET" ? standing : log).push_back(std::move(r));
    ASSERT_EQ(log.size(), 5u);  // initialize, initialized, tools/list, tools/call, DELETE
    ASSERT_EQ(standing.size(), 1u);
    EXPECT_EQ(standing[0]["headers"]["accept"], "text/event-stream");
    EXPECT_FALSE(standing[0]["headers"].contains("last-event-id"));
    log.insert(log.end() - 1, standing[0]);
    EXPECT_EQ(Json::parse(log[0]["body"].get<std::string>())["params"]["protocolVersion"], PROTOCOL_VERSION);
    EXPECT_FALSE(log[0]["headers"].contains("mcp-session-id"));
    for (std::size_t i = 0; i < log.size(); ++i) {
      SCOPED_TRACE(i);
      const Json& h = log[i]["headers"];
      EXPECT_EQ(h["authorization"], "Bearer secret-123");
      if (i == 0) continue;
      EXPECT_EQ(h["mcp-session-id"], "s-1");
      EXPECT_EQ(h["mcp-protocol-version"], "2025-03-26");
      if (i < 4) {
        EXPECT_EQ(h["accept"], "application/json, text/event-stream");
      }
    }
    EXPECT_EQ(log[5]["method"], "DELETE");
  }
}

TEST_F(Remote, ABrokenServerFailsItsOwnToolsWithAClearText) {
  struct Case {
    std::string mode;
    double timeout;
    std::string want;  // how the result text begins
  } cases[] = {
      {"garbage", 20, "MCP 调用失败：r 返回了看不懂的内容（Content-Type: text/html）"},
      // The call's limit and the exchange's silence limit are both 1 s: either may end it.
      {"slow", 1, "MCP 调用失败：r 响应超时（"},
      {"cut", 20, "MCP 调用失败：r 的事件流中断了，续传被拒绝（HTTP 405）"},
      {"resume", 20, "resumed answer"},
      {"resume2", 20, "resumed answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    HttpFake server(c.mode);
    Outcome o = start_call_stop(remote(server.url, c.timeout), "echo", {{"message", "x"}});
    ASSERT_EQ(o.failure, "");
    EXPECT_TRUE(o.answer.starts_with(c.want)) << o.answer;
    if (c.mode.starts_with("resume")) {
      // Each resumption starts from the last event seen; every progress report counts.
      std::vector<std::string> from;
      for (const Json& r : server.log()) {
        std::string last = r["headers"].value("last-event-id", "");
        if (r["method"] == "GET" && !last.empty()) from.push_back(last);
      }
      std::vector<std::string> want = {"e1"};
      if (c.mode == "resume2") want.push_back("e2");
      EXPECT_EQ(from, want);
      EXPECT_EQ(o.progress.size(), want.size());
    }
  }
}

TEST_F(Remote, AServerThatRefusesOrCannotBeReachedFailsItsStart) {
  HttpFake refusing("refuse");
  std::string nobody = "http://127.0.0.1:" + std::to_string(free_port()) + "/mcp";
  struct Case {
    std::string url, want;
  } cases[] = {
      {refusing.url, "r 拒绝了请求（HTTP 500）：服务器内部错误"},
      {nobody, "r 连不上："},
      {"http://192.0.2.1/mcp", "r：明文 http:// 只能连本机"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Outcome o = start_call_stop(remote(c.url));
    EXPECT_EQ(o.failure.substr(0, c.want.size()), c.want);
  }
}

// A proxy the environment names (one that refuses everything here) is not used for a
// server on this machine: it could not reach it, and must not see its headers.
TEST_F(Remote, ALoopbackServerIsReachedPastAProxy) {
  HttpFake server("json");
  std::string proxy = "http://127.0.0.1:" + std::to_string(free_port());
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("ALL_PROXY", proxy.c_str(), 1);
  Outcome o = start_call_stop(remote(server.url), "echo", {{"message", "直连"}});
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  EXPECT_EQ(o.failure, "");
  EXPECT_EQ(o.answer, "echo: 直连");
}

// server-everything in both of its modes: the same tools, progress that outlasts the
// time limit, and results that are resources and structured content.
TEST_F(Remote, EverythingOverHttpAndStdio) {
  ASSERT_TRUE(std::filesystem::exists(EVERYTHING)) << "run scripts/bootstrap";
  int port = free_port();
  std::string port_env = "PORT=" + std::to_string(port);
  Child http({testing::node(), EVERYTHING, "streamableHttp"}, 2, {port_env});
  ASSERT_NE(http.first_line.find("listening"), std::string::npos) << http.first_line;
  Json entries[] = {remote("http://127.0.0.1:" + std::to_string(port) + "/mcp", 2),
                    Json{{"command", testing::node()}, {"args", {EVERYTHING, "stdio"}}, {"timeout", 2}}};
  for (const Json& entry : entries) {
    SCOPED_TRACE(entry.dump());
    // Five seconds of work against a limit of two: only its progress keeps it alive.
    Outcome o = start_call_stop(entry, "trigger-long-running-operation", {{"duration", 5}, {"steps", 10}});
    ASSERT_EQ(o.failure, "");
    EXPECT_NE(std::find(o.tools.begin(), o.tools.end(), "echo"), o.tools.end());
    EXPECT_NE(o.answer.find("Long running operation completed"), std::string::npos) << o.answer;
    ASSERT_EQ(o.progress.size(), 10u);
    EXPECT_EQ(o.progress[9]["progress"], 10);

    Json relaxed = entry;
    relaxed["timeout"] = 30;
    Outcome links = start_call_stop(relaxed, "get-resource-links", {{"count", 2}});
    EXPECT_NE(links.answer.find("[资源链接] "), std::string::npos) << links.answer;
    Outcome embedded = start_call_stop(relaxed, "get-resource-reference", {{"resourceType", "Text"}, {"resourceId", 1}});
    EXPECT_NE(embedded.answer.find("[资源 demo://resource/dynamic/text/1"), std::string::npos) << embedded.answer;
    Outcome structured = start_call_stop(relaxed, "get-structured-content", {{"location", "New York"}});
    EXPECT_NE(structured.answer.find("temperature"), std::string::npos) << structured.answer;
  }
}

class Protocol : public Loop {};

TEST_F(Protocol, FollowsCursorsAndOffersAChangedListOnTheNextRefresh) {
  MCPManager m(Json{{"f", fake({"--pages"})}});
  run([&]() -> asio::awaitable<bool> {
    co_await m.start();
    EXPECT_EQ(m.servers()[0]->tools().size(), 17u);  // one page per tool
    EXPECT_FALSE(m.handles("mcp__f__grown"));
    std::string grew = co_await m.dispatch("mcp__f__grow", Json::object());
    EXPECT_EQ(grew, "grew");
    // The notice follows the reply; a second call makes sure it has been read.
    Json args = {{"message", "x"}};
    co_await m.dispatch("mcp__f__echo", args);
    co_await m.refresh();
    EXPECT_TRUE(m.handles("mcp__f__grown"));
    EXPECT_EQ(m.declarations().size(), 18u);
    co_await m.stop();
    co_return true;
  });
}

TEST_F(Protocol, StoppingDuringACallTellsTheServerItIsCancelled) {
  std::string log = "/tmp/orvantis-mcp-cancel-" + std::to_string(::getpid());
  std::filesystem::remove(log);
  auto m = std::make_unique<MCPManager>(Json{{"f", fake({"--log", log})}});
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  // The call is cancelled once its first progress came, so it is surely under way.
  m->on_progress = [&](const std::string&, const Json&) {
    asio::post(ctx, [&] { cancel.emit(asio::cancellation_type::terminal); });
  };
  run([&]() -> asio::awaitable<bool> {
    co_await m->start();
    co_return true;
  });
  asio::co_spawn(ctx, m->dispatch("mcp__f__progress", Json{{"ms", 60000}}),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::string) {
                   error = e;
                   ctx.stop();
                 }));
  ctx.restart();
  ctx.run();
  ASSERT_TRUE(error);
  int pid = *m->servers()[0]->pid();
  run([&]() -> asio::awaitable<bool> {
    co_await m->stop();
    co_return true;
  });
  EXPECT_FALSE(alive(pid));
  std::ifstream in(log);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  Json note = Json::parse(last);
  EXPECT_EQ(note["method"], "notifications/cancelled");
  EXPECT_EQ(note["params"]["requestId"], 3);
  std::filesystem::remove(log);
}

}  // namespace
}  // namespace orvantis::mcp
