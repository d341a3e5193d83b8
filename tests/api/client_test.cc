// The JSON requests of the control-plane client (login, me, post) against the real
// test control plane.
#include "agent/api/api.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "agent/api/request.h"
#include "platform/platform.h"
#include "tests/api/support.h"

namespace orvantis::api {
namespace {

using apitest::error_of;
using apitest::on_loop;
using apitest::TestCP;

// Each do_ helper drives one client coroutine to its end and hands back a plain Json, so the tests
// read as ordinary calls. A failure leaves as an exception, which error_of turns into its message.
// reg is what allows login to try a registration after a refusal.
Json do_login(const std::string& server, const std::string& email, const std::string& password, bool reg = true) {
  return on_loop([&] { return login(server, email, password, reg); });
}
Json do_me(const std::string& server, const std::string& token) {
  return on_loop([&] { return me(server, token); });
}
Json do_post(const std::string& server, const std::string& token, const std::string& path, const Json& body) {
  return on_loop([&] { return post(server, token, path, body); });
}

// Keeps the order of the requests, so one comparison with a list checks their number, their order
// and each path together.
std::vector<std::string> paths(const Json& requests) {
  std::vector<std::string> out;
  for (const Json& r : requests) out.push_back(r["path"]);
  return out;
}

TEST(JoinUrl, LeavesExactlyOneSlashBeforeThePath) {
  struct Case {
    const char* server;
    const char* want;
  } cases[] = {
      {"https://cp.example", "https://cp.example/api/me"},
      {"https://cp.example/", "https://cp.example/api/me"},
      {"https://cp.example///", "https://cp.example/api/me"},
      {"http://127.0.0.1:8000/base/", "http://127.0.0.1:8000/base/api/me"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(transport::join_url(c.server, "/api/me"), c.want);
  }
}

TEST(ControlPlaneClient, TrailingSlashesOfTheAddressReachTheSamePaths) {
  TestCP cp;
  std::string token = cp.register_account();
  for (std::string suffix : {"", "/", "///"}) {
    SCOPED_TRACE("suffix " + suffix);
    // A fresh account holds 100 credits, so this number shows that the request reached the real
    // route and was answered for this token.
    EXPECT_EQ(do_me(cp.url() + suffix, token)["credits"], 100);
  }
}

TEST(ControlPlaneClient, TrailingSlashesGiveRecordedPathsWithOneSlash) {
  TestCP cp;
  // Registering goes through the same server and is recorded too, which is why /api/auth/register
  // leads the expected list below. The redeem that follows is refused because no such code was set
  // up; error_of absorbs the failure, as only the recorded path counts here.
  std::string token = cp.register_account();
  (void)error_of([&] { do_post(cp.url() + "//", token, "/api/redeem", Json{{"code", "none"}}); });
  do_me(cp.url() + "///", token);
  EXPECT_EQ(paths(cp.requests()), (std::vector<std::string>{"/api/auth/register", "/api/redeem", "/api/me"}));
}

TEST(Login, FallsBackToRegistrationForAnUnknownEmail) {
  TestCP cp;
  // The server starts without accounts, so the login is refused first and the registration then
  // creates the account and supplies the token.
  Json reply = do_login(cp.url(), "new@example.com", "password1");
  EXPECT_FALSE(reply["token"].get<std::string>().empty());
  EXPECT_EQ(reply["credits"], 100);
  Json reqs = cp.requests();
  EXPECT_EQ(paths(reqs), (std::vector<std::string>{"/api/auth/login", "/api/auth/register"}));
  // Bodies are recorded as text, so this compares them character by character: the registration
  // must repeat the login's credentials unchanged.
  EXPECT_EQ(reqs[0]["body"], reqs[1]["body"]);
  // Fixes the written form too: email before password, and a blank after each colon and comma.
  EXPECT_EQ(reqs[0]["body"], R"({"email": "new@example.com", "password": "password1"})");
}

TEST(Login, KnownAccountNeedsOneRequest) {
  TestCP cp({"--account", "me@example.com:password1"});
  // Registration is allowed here as well, since reg is left at true, yet it must not be tried once
  // the login has succeeded.
  Json reply = do_login(cp.url(), "me@example.com", "password1");
  EXPECT_EQ(reply["email"], "me@example.com");
  EXPECT_EQ(paths(cp.requests()), (std::vector<std::string>{"/api/auth/login"}));
}

TEST(Login, RefusalsAndTheirFollowUps) {
  struct Case {
    const char* name;
    // Command-line arguments for the test server. A --reply replaces the answer of one path,
    // written as PATH=STATUS:BODY.
    std::vector<std::string> args;
    bool reg;
    std::string want_error;
    // Shows where login stopped: one path means that the refusal was final, two that a
    // registration was tried after it.
    std::vector<std::string> want_paths;
  };
  // Only the refusal of the credentials leads on to a registration. If that fails because the
  // account exists, the login's message is the useful one and wins; if it fails for another
  // reason, such as the 503, its own message is shown. A 404 or a page that is not JSON points to
  // a wrong address, and the message says so with the cause in brackets.
  std::vector<Case> cases = {
      {"wrong password: the registration says the account exists, so the login's refusal is raised",
       {"--account", "me@example.com:password1"}, true, "邮箱或密码错误",
       {"/api/auth/login", "/api/auth/register"}},
      {"registration switched off", {}, false, "邮箱或密码错误", {"/api/auth/login"}},
      {"another refusal is raised at once",
       {"--reply", R"(/api/auth/login=403:{"detail": "账号已停用"})"}, true, "账号已停用", {"/api/auth/login"}},
      {"a refusal without detail is raised at once", {"--reply", "/api/auth/login=500:boom"}, true,
       "Internal Server Error", {"/api/auth/login"}},
      {"an address with no login route is not a control plane", {"--reply", "/api/auth/login=404:<html>nope</html>"},
       true, "这个地址不是 Orvantis 服务器（Not Found）", {"/api/auth/login"}},
      {"a web page instead of an answer is not a control plane", {"--reply", "/api/auth/login=200:<html></html>"},
       true, "这个地址不是 Orvantis 服务器（服务器返回了非预期内容）", {"/api/auth/login"}},
      {"a failing registration gives its own error",
       {"--reply", R"(/api/auth/register=503:{"detail": "暂停注册"})"}, true, "暂停注册",
       {"/api/auth/login", "/api/auth/register"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that accounts, scripted replies and recorded requests do not
    // carry over to the next one.
    TestCP cp(c.args);
    // The same credentials serve every case. The password is wrong only where --account created
    // the user; elsewhere the email is unknown or the scripted reply decides.
    EXPECT_EQ(error_of([&] { do_login(cp.url(), "me@example.com", "wrong-password", c.reg); }), c.want_error);
    EXPECT_EQ(paths(cp.requests()), c.want_paths);
  }
}

TEST(JsonRequest, ErrorShapesAndBodies) {
  struct Case {
    const char* name;
    std::string reply;   // PATH=STATUS:BODY for /api/me
    // A value means that the call must succeed with exactly this result; an empty optional means
    // that it must fail with want_error.
    std::optional<Json> want;
    std::string want_error;
  };
  // For an error status the message is the reply's detail, written out as JSON if it is not text
  // (42 becomes "42"), or else the standard phrase of the status. For a 200, a body that is empty
  // or only white space counts as an empty object, while anything else must parse. Nesting that is
  // too deep has to end as an ordinary error and not exhaust the stack.
  std::vector<Case> cases = {
      {"detail of an error reply", R"(500:{"detail": "服务器维护中"})", {}, "服务器维护中"},
      {"detail that is not text", R"(400:{"detail": 42})", {}, "42"},
      {"error body without detail", R"(404:{"error": "x"})", {}, "Not Found"},
      {"error body that is not JSON", "503:oops", {}, "Service Unavailable"},
      {"error body that is a JSON array", "502:[1]", {}, "Bad Gateway"},
      {"empty error body", "401:", {}, "Unauthorized"},
      {"empty reply", "200:", Json::object(), ""},
      {"white-space reply", "200: \n\t ", Json::object(), ""},
      {"reply that is not JSON", "200:ok", {}, "服务器返回了非预期内容"},
      {"reply that is HTML", "200:<html></html>", {}, "服务器返回了非预期内容"},
      {"array reply", "200:[1, 2]", Json::array({1, 2}), ""},
      {"object reply", R"(200:{"credits": 7})", Json{{"credits", 7}}, ""},
      // As deep as one command-line argument of the test control plane allows.
      {"reply nested 60000 deep", "200:" + std::string(60000, '[') + std::string(60000, ']'), {},
       "服务器返回了非预期内容"},
      {"error body nested 60000 deep", "500:{\"detail\": " + std::string(60000, '[') + std::string(60000, ']') + "}",
       {}, "Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Joined to the path, "401:" becomes /api/me=401:, a 401 with an empty body.
    TestCP cp({"--reply", "/api/me=" + c.reply});
    if (c.want) {
      EXPECT_EQ(do_me(cp.url(), "t"), *c.want);
    } else {
      EXPECT_EQ(error_of([&] { do_me(cp.url(), "t"); }), c.want_error);
    }
  }
}

TEST(JsonRequest, AuthenticatedEndpointsRefuseAMissingToken) {
  // No scripted reply here: the server's own token check gives the answer, and a missing token
  // must read the same as an unknown one.
  TestCP cp;
  EXPECT_EQ(error_of([&] { do_me(cp.url(), ""); }), "登录已失效，请重新登录");
  EXPECT_EQ(error_of([&] { do_post(cp.url(), "bogus", "/api/redeem", Json{{"code", "x"}}); }), "登录已失效，请重新登录");
}

TEST(JsonRequest, SendsTheHeadersOfItsKind) {
  TestCP cp;
  std::string token = cp.register_account();
  do_me(cp.url(), token);
  (void)error_of([&] { do_post(cp.url(), "", "/api/redeem", Json{{"code", "x"}}); });
  // Kept in a named variable because the references below point into it. The order is that of the
  // calls: 0 is the registration, 1 the me request, 2 the redeem.
  Json reqs = cp.requests();
  const Json& reg = reqs[0]["headers"];   // a body, no token
  EXPECT_EQ(reg["accept"], "application/json");
  EXPECT_EQ(reg["content-type"], "application/json");
  EXPECT_FALSE(reg.contains("authorization"));
  const Json& get = reqs[1]["headers"];   // a token, no body
  EXPECT_EQ(get["accept"], "application/json");
  EXPECT_EQ(get["authorization"], "Bearer " + token);
  EXPECT_FALSE(get.contains("content-type"));
  EXPECT_EQ(reqs[1]["method"], "GET");
  const Json& anon = reqs[2]["headers"];  // an empty token is not sent
  // Differs from the event stream, which sends an authorization header even when the token is
  // empty.
  EXPECT_FALSE(anon.contains("authorization"));
  EXPECT_EQ(reqs[2]["method"], "POST");
}

TEST(JsonRequest, EscapesNonAsciiInTheBody) {
  // Sets up a code worth 5 credits, so the account goes from 100 to 105 below.
  TestCP cp({"--code", "兑换码=5"});
  std::string token = cp.register_account();
  Json reply = do_post(cp.url(), token, "/api/redeem", Json{{"code", "兑换码"}});
  EXPECT_EQ(reply["credits_added"], 5);
  EXPECT_EQ(reply["credits"], 105);
  std::string body = cp.requests()[1]["body"];
  EXPECT_EQ(body, R"({"code": "\u5151\u6362\u7801"})");
  EXPECT_EQ(Json::parse(body)["code"], "兑换码");
}

TEST(JsonRequest, KeepsADetailInChinese) {
  TestCP cp;
  std::string token = cp.register_account();
  EXPECT_EQ(error_of([&] { do_post(cp.url(), token, "/api/redeem", Json{{"code", "nope"}}); }), "兑换码无效或已被使用");
}

TEST(JsonRequest, UnreachableServerGivesTheFriendlyMessage) {
  std::string msg = error_of([&] { do_me("http://127.0.0.1:" + std::to_string(apitest::closed_port()), "t"); });
  EXPECT_TRUE(msg.starts_with("连不上服务器：")) << msg;
  // Something must follow the fixed prefix, namely the technical reason.
  EXPECT_GT(msg.size(), std::string("连不上服务器：").size()) << msg;
  // Names under .invalid are reserved and never resolve, so this fails at the name lookup, whereas
  // the closed port above fails at the connect.
  std::string bad_name = error_of([&] { do_me("http://no-such-host.invalid", "t"); });
  EXPECT_TRUE(bad_name.starts_with("连不上服务器：")) << bad_name;
}

TEST(JsonRequest, AReplyThatStopsComingTimesOutPerWait) {
  // The run endpoint answers at once and then stalls: the wait for data, not the
  // connect, is what times out.
  TestCP cp = TestCP::with_script(Json::array({Json::array({Json{{"_stall", true}}})}));
  std::string token = cp.register_account();
  Json payload = {{"session_id", "s"}, {"input", Json::array()}, {"tools", Json::array()}, {"system", ""}};
  auto start = std::chrono::steady_clock::now();
  // Calls post directly because do_post has no parameter for the time limit.
  std::string msg = error_of([&] {
    on_loop([&] { return post(cp.url(), token, "/api/agent/run", payload, std::chrono::milliseconds(300)); });
  });
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(msg, "连不上服务器：等了太久没有回应，请检查网络后再试（no data received for 300 ms）");
  // Far above the 300 ms limit to allow for a slow machine, yet short enough to prove that the
  // limit ended the wait, as the stall itself has no end.
  EXPECT_LT(took, std::chrono::seconds(3));
  // The query has the server wait up to 5 s for the connection to close before it answers. Entry 1
  // is the run request, after the registration; client_closed shows that the time-out also dropped
  // the connection.
  EXPECT_EQ(cp.requests("?until_closed=1&timeout_ms=5000")[1]["stream"], "client_closed");
}

TEST(JsonRequest, HonoursTheProxyOfTheEnvironment) {
  if (platform::IS_WINDOWS) GTEST_SKIP() << "on Windows the proxy is the system's setting, not the environment's";
  // A proxy where nothing listens: a request that goes through it fails naming the
  // proxy's port; one that bypasses it fails on the name it cannot resolve.
  std::string port = std::to_string(apitest::closed_port());
  std::string proxy = "http://127.0.0.1:" + port;
  // Remembers the setting so that it can be put back after each case. The check is needed because
  // a std::string must not be built from the null pointer that getenv gives for an unset variable.
  std::string no_proxy = std::getenv("no_proxy") ? std::getenv("no_proxy") : "";
  struct Case {
    const char* name;
    const char* var;
    std::string url;
    bool bypass;
    bool via_proxy;
  } cases[] = {
      {"HTTPS_PROXY for https", "HTTPS_PROXY", "https://cp.example.invalid", false, true},
      {"http_proxy for http", "http_proxy", "http://cp.example.invalid", false, true},
      {"NO_PROXY bypasses it", "HTTPS_PROXY", "https://cp.example.invalid", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    apitest::set_env(c.var, proxy.c_str());
    // libcurl reads no_proxy before NO_PROXY; the test support sets both.
    if (c.bypass) apitest::set_env("no_proxy", (no_proxy + ",cp.example.invalid").c_str());
    std::string msg = error_of([&] { do_me(c.url, "t"); });
    // The event stream, read on the loop, takes the same way.
    EventStream events = run(c.url, "t", RunRequest{});
    // run only prepares the stream; the request goes out with the first next(). This has to happen
    // while the proxy variables are still set.
    std::string stream_msg = error_of([&] { apitest::on_loop([&] { return events.next(); }); });
    apitest::set_env(c.var, nullptr);
    apitest::set_env("no_proxy", no_proxy.c_str());
    for (const std::string& m : {msg, stream_msg}) {
      EXPECT_TRUE(m.starts_with("连不上服务器：")) << m;
      // Both sides are booleans: a proxied request must name the proxy's port, a bypassed one must
      // not.
      EXPECT_EQ(m.find("port " + port) != std::string::npos, c.via_proxy) << m;
    }
  }
}

// A port that is listened on but never served: the TCP connection is made through
// the backlog, the TLS handshake then waits for ever.
class SilentPort {
 public:
  // Port 0 lets the system pick a free one, which url() reads back. This constructor also binds
  // and listens, so connections are accepted into the backlog from here on.
  SilentPort() : acceptor_(ctx_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}
  std::string url() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  // Declared before the acceptor that is built on it, so it is created first and destroyed last.
  // It is never run.
  boost::asio::io_context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

TEST(JsonRequest, AHandshakeThatNeverEndsTimesOutAsUnreachable) {
  SilentPort silent;
  Settings s;
  // do_me takes no time limit, so it is set through the shared settings.
  s.request_timeout = std::chrono::milliseconds(300);
  configure(s);
  auto start = std::chrono::steady_clock::now();
  std::string msg = error_of([&] { do_me(silent.url(), "t"); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(msg.starts_with("连不上服务器：")) << msg;
  // Restores the defaults for later tests in the process. The checks above are EXPECTs so that a
  // failed one still reaches this line; an ASSERT would return before it.
  configure(Settings{});
}

TEST(JsonRequest, RequestsRunOffTheLoop) {
  // While a request waits for its reply, other work on the loop goes on.
  TestCP cp = TestCP::with_script(Json::array({Json::array({Json{{"_stall_ms", 400}}})}));
  std::string token = cp.register_account();
  Json payload = {{"session_id", "s"}, {"input", Json::array()}, {"tools", Json::array()}, {"system", ""}};
  int ticks = 0;
  boost::asio::io_context ctx;
  bool done = false;
  // Only the end of the request matters, so the handler ignores both its error and its result.
  boost::asio::co_spawn(ctx, post(cp.url(), token, "/api/agent/run", payload), [&](std::exception_ptr, Json) { done = true; });
  boost::asio::steady_timer timer(ctx);
  std::function<void()> tick = [&] {
    // Not arming the timer again leaves the context without work, which lets ctx.run() return.
    if (done) return;
    ++ticks;
    timer.expires_after(std::chrono::milliseconds(20));
    timer.async_wait([&](auto) { tick(); });
  };
  tick();
  ctx.run();
  EXPECT_TRUE(done);
  // A stall of 400 ms has room for about 20 ticks of 20 ms; 5 leaves slack for a busy machine. A
  // request that blocked the loop would leave the count near the one tick made before ctx.run().
  EXPECT_GE(ticks, 5);
}

}  // namespace
}  // namespace orvantis::api
