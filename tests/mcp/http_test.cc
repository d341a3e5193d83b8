// A remote server's standing event stream (what the server says outside any request,
// resumed when it breaks, given up when it keeps breaking, closed before the session
// is deleted) and remote servers over HTTPS, trusted like the control plane.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "agent/mcp/mcp.h"
#include "support.h"
#include "loop.h"
#include "net/trust.h"
#include "remote.h"

namespace orvantis::mcp {
namespace {

using testing::HttpFake;
using testing::Loop;
using testing::remote;
namespace stdfs = std::filesystem;

class Standing : public Loop {
 protected:
  // Waits on the loop until `done` holds, looking again every few milliseconds; false
  // when it still does not after ten seconds.
  static asio::awaitable<bool> until(std::function<bool()> done) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 1000; ++i) {
      if (done()) co_return true;
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return done();
  }
};

std::vector<std::string> methods(const Json& log) {
  std::vector<std::string> out;
  for (const Json& r : log) out.push_back(r["method"]);
  return out;
}

// The server cuts its first standing stream after a numbered event; the stream is
// opened again from that event, carries the news of a changed tool list that the next
// refresh offers, and is closed before the session is deleted.
TEST_F(Standing, ResumedStreamBringsAListChangeAndClosesBeforeTheDelete) {
  HttpFake server("listen");
  Limits limits;
  limits.resume_backoff = std::chrono::milliseconds(20);
  MCPManager m(Json{{"r", remote(server.url)}}, limits);
  run([&]() -> asio::awaitable<bool> {
    co_await m.start();
    EXPECT_TRUE(m.failures().empty());
    EXPECT_FALSE(m.handles("mcp__r__grown"));
    EXPECT_TRUE(co_await until([&] { return server.logged("GET").size() == 2; }));
    EXPECT_EQ(co_await m.dispatch("mcp__r__grow", Json::object()), "grew");
    // The news came on the standing stream, not with the answer.
    EXPECT_TRUE(co_await until([&] { return m.servers()[0]->tools_changed(); }));
    co_await m.refresh();
    EXPECT_TRUE(m.handles("mcp__r__grown"));
    co_await m.stop();
    co_return true;
  });
  std::vector<Json> gets = server.logged("GET");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_FALSE(gets[0]["headers"].contains("last-event-id"));
  EXPECT_EQ(gets[1]["headers"]["last-event-id"], "e1");
  for (const Json& g : gets) {
    EXPECT_EQ(g["headers"]["accept"], "text/event-stream");
    EXPECT_EQ(g["headers"]["mcp-session-id"], "s-1");
  }
  std::vector<std::string> order = methods(server.log());
  ASSERT_EQ(order.back(), "DELETE");
  order.pop_back();
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), "CLOSED");  // the open stream went before the DELETE came
  EXPECT_EQ(std::count(order.begin(), order.end(), "CLOSED"), 2);
}

// A server whose every standing stream breaks at once is asked a bounded number of
// times, each time from the last event it numbered; its tools keep working.
TEST_F(Standing, AStreamThatKeepsBreakingIsGivenUpAfterAFewAttempts) {
  HttpFake server("drop");
  Limits limits;
  limits.resume_backoff = std::chrono::milliseconds(1);
  MCPManager m(Json{{"r", remote(server.url)}}, limits);
  run([&]() -> asio::awaitable<bool> {
    co_await m.start();
    EXPECT_TRUE(co_await until([&] { return server.logged("CLOSED").size() >= 5; }));
    // Time enough for an attempt too many, had there been one.
    Json args = {{"steps", 3}, {"ms", 30}};
    EXPECT_EQ(co_await m.dispatch("mcp__r__work", args), "做完了 3 步");
    co_await m.stop();
    co_return true;
  });
  std::vector<Json> gets = server.logged("GET");
  ASSERT_EQ(gets.size(), 5u);
  EXPECT_FALSE(gets[0]["headers"].contains("last-event-id"));
  for (std::size_t i = 1; i < gets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gets[i]["headers"]["last-event-id"], "e" + std::to_string(i));
  }
}

// A task stopped during a remote call: the server hears that the call is cancelled
// before its session is deleted.
TEST_F(Standing, StoppingDuringACallTellsTheServerBeforeTheSessionEnds) {
  HttpFake server("json");
  MCPManager m(Json{{"r", remote(server.url)}});
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  m.on_progress = [&](const std::string&, const Json&) {
    asio::post(ctx, [&] { cancel.emit(asio::cancellation_type::terminal); });
  };
  run([&]() -> asio::awaitable<bool> {
    co_await m.start();
    co_return true;
  });
  asio::co_spawn(ctx, m.dispatch("mcp__r__work", Json{{"steps", 1000}, {"ms", 20}}),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::string) {
                   error = e;
                   ctx.stop();
                 }));
  ctx.restart();
  ctx.run();
  ASSERT_TRUE(error);
  run([&]() -> asio::awaitable<bool> {
    co_await m.stop();
    co_return true;
  });
  Json call, cancelled;
  std::vector<std::string> order;
  for (const Json& r : server.log()) {
    if (r["method"] != "POST") {
      order.push_back(r["method"]);
      continue;
    }
    Json body = Json::parse(r["body"].get<std::string>());
    order.push_back(body["method"]);
    if (body["method"] == "tools/call") call = body;
    if (body["method"] == "notifications/cancelled") cancelled = body;
  }
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), "DELETE");
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[order.size() - 2], "notifications/cancelled");
  EXPECT_EQ(cancelled["params"]["requestId"], call["id"]);
}

// HTTPS with a CA made here: the server is trusted only through the trust sources
// every HTTPS exchange of the program uses, and only under the name it was made for.
class Https : public Loop {
 protected:
  static void SetUpTestSuite() {
    Loop::SetUpTestSuite();
    dir_ = new stdfs::path(stdfs::temp_directory_path() / ("orvantis-mcp-tls-" + std::to_string(::getpid())));
    stdfs::create_directories(*dir_);
    ASSERT_TRUE(orvantis::testing::make_test_certificates(*dir_)) << "openssl failed";
  }
  static void TearDownTestSuite() {
    stdfs::remove_all(*dir_);
    delete dir_;
  }
  void TearDown() override { net::trust::configure(net::TrustSources{}); }

  static std::string file(const char* name) { return (*dir_ / name).string(); }
  static inline stdfs::path* dir_ = nullptr;
};

TEST_F(Https, ARemoteServerIsTrustedOnlyThroughTheTrustSourcesAndForItsOwnName) {
  struct Case {
    std::string name, cert;
    bool trust_ca;
    std::string want;  // the start failure, from its beginning; empty: it works
  } cases[] = {
      {"trusted", "local.pem", true, ""},
      {"unknown CA", "local.pem", false, "r 连不上：服务器的证书验证不过"},
      {"another name", "elsewhere.pem", true, "r 连不上：服务器的证书验证不过"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpFake server("sse", {"--tls", file(c.cert.c_str()), file("server.key")});
    ASSERT_EQ(server.url.rfind("https://127.0.0.1:", 0), 0u) << server.first_line;
    net::TrustSources sources;
    sources.system = c.trust_ca ? std::vector<stdfs::path>{file("ca.pem")} : std::vector<stdfs::path>{};
    sources.packaged.clear();
    sources.candidates.clear();
    net::trust::configure(sources);
    MCPManager m(Json{{"r", remote(server.url)}});
    std::string answer;
    run([&]() -> asio::awaitable<bool> {
      co_await m.start();
      Json args = {{"message", "安全"}};
      if (m.failures().empty()) answer = co_await m.dispatch("mcp__r__echo", args);
      co_await m.stop();
      co_return true;
    });
    if (c.want.empty()) {
      EXPECT_TRUE(m.failures().empty()) << m.failures()[0].second;
      EXPECT_EQ(answer, "echo: 安全");
    } else {
      ASSERT_EQ(m.failures().size(), 1u);
      const std::string& got = m.failures()[0].second;
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
      EXPECT_TRUE(server.log().empty());  // nothing reached the server
    }
  }
}

}  // namespace
}  // namespace orvantis::mcp
