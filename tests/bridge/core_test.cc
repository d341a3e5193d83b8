// The bridge core in process: guards, Host check, framing, cross-origin rules, 404, 422 and 500,
// exercised through test routes over a real socket.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "agent/bridge/bridge.h"
#include "agent/bridge/server.h"
#include "common/json.h"
#include "support.h"

namespace orvantis::bridge {
namespace {

using testing::http;

// Each test gets a live bridge: the io_context runs on the `loop` thread while the test body makes
// blocking requests from its own thread. Work that touches the bridge's routes is posted to the
// loop rather than done from the test thread.
class BridgeCore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables are set before start() is spawned, so a start that reads them finds the
    // temporary folder and not the home of whoever runs the tests.
    setenv("HOME", (tmp / "home").c_str(), 1);
    setenv("ORVANTIS_HOME", (tmp / "orv").c_str(), 1);
    port = testing::free_port();
    ServeOptions opts;
    opts.port = port;
    opts.open_browser = false;
    std::promise<std::shared_ptr<Bridge>> ready;
    // Hands the bridge, or the exception that ended the start, from the loop thread to this one.
    // `ready` can be captured by reference because SetUp waits on its future below.
    asio::co_spawn(io, start(opts), [&](std::exception_ptr e, std::shared_ptr<Bridge> b) {
      if (e) ready.set_exception(e);
      else ready.set_value(b);
    });
    // The thread starts only after co_spawn has queued work; run() on an io_context with nothing
    // to do returns at once, and the start would then not be carried out.
    loop = std::thread([this] { io.run(); });
    bridge = ready.get_future().get();
    add_test_routes();
  }
  void TearDown() override {
    asio::post(io, [this] { bridge->stop(); });
    io.stop();
    // A std::thread that is still joinable when destroyed ends the program, so the join has to
    // come before the fixture's members go.
    loop.join();
    unsetenv("ORVANTIS_HOME");
  }
  // Adds the routes on the loop thread and waits until the last one is in. A test's first request
  // therefore cannot arrive ahead of its route, and the list does not change under a request being
  // served.
  void add_test_routes() {
    std::promise<void> done;
    asio::post(io, [&] {
      // `name` is required and takes 1 to 5 characters; `tags` may be left out and then arrives as
      // []. The handler returns the validated JSON, so a test can see what validation made of the
      // body.
      Route echo{"POST", "/local/_echo", Guard::TOKEN,
                 {{"name", Field::STRING, true, 1, 5}, {"tags", Field::STRING_ARRAY, false, 0, SIZE_MAX, Json::array()}},
                 {},
                 [](Request& r) -> asio::awaitable<Response> { co_return json_reply(r.json); }};
      bridge->add(echo);
      // The handler dereferences param("path") unchecked. It can, because a request without `path`
      // is answered 422 before the handler is called.
      bridge->add({"GET", "/local/_raw", Guard::SOFT, {}, {"path"},
                   [](Request& r) -> asio::awaitable<Response> { co_return json_reply(Json{{"path", *r.param("path")}}); }});
      bridge->add({"GET", "/local/_boom", Guard::TOKEN, {}, {},
                   [](Request&) -> asio::awaitable<Response> {
                     throw std::runtime_error("kaput");
                     // Not reached, but the co_return is what makes this lambda a coroutine.
                     // Without it the exception would leave the plain call instead of the
                     // awaitable.
                     co_return Response{};
                   }});
      bridge->add({"GET", "/local/_gone", Guard::TOKEN, {}, {},
                   [](Request&) -> asio::awaitable<Response> {
                     // An HttpError picks its own status and `detail`, unlike the runtime_error
                     // above, which becomes a 500 carrying its what() text.
                     throw HttpError{404, "没有这个东西"};
                     co_return Response{};
                   }});
      done.set_value();
    });
    done.get_future().get();
  }
  std::vector<std::pair<std::string, std::string>> with_token(std::string token) {
    return {{"X-Local-Token", std::move(token)}, {"Content-Type", "application/json"}};
  }

  testing::TempDir tmp;
  // Declared before `bridge`: members are destroyed in reverse order, so the fixture lets go of
  // the bridge while the io_context still exists.
  asio::io_context io;
  std::thread loop;
  std::shared_ptr<Bridge> bridge;
  int port = 0;
};

TEST_F(BridgeCore, PageCarriesTheTokenAndEveryReplyRefusesSniffing) {
  auto page = http(port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(bridge->token), std::string::npos);
  // The placeholder must be gone entirely; a page that held both the token and a leftover
  // placeholder would pass the check above.
  EXPECT_EQ(page.body.find("__LOCAL_TOKEN__"), std::string::npos);
  EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(bridge->token.size(), 32u);
}

// The rows end at different stages of a request: Host check, token guard, route lookup,
// validation, handler and preflight. The framing headers have to be on the refusals too, not just
// on replies that a route produced.
TEST_F(BridgeCore, NoReplyMayBeShownInsideAnotherPagesFrame) {
  std::string p = std::to_string(port);
  struct Case {
    const char* name;
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"page", "GET", "/", {}, 200},
      {"api", "GET", "/local/info", with_token(bridge->token), 200},
      {"token refused", "GET", "/local/info", {}, 403},
      {"unknown path", "GET", "/nothing/here", {}, 404},
      {"wrong method", "DELETE", "/local/info", {}, 405},
      {"validation", "POST", "/local/_echo", with_token(bridge->token), 422},
      {"route failure", "GET", "/local/_boom", with_token(bridge->token), 500},
      {"foreign host", "GET", "/", {{"Host", "evil.example:" + p}}, 403},
      {"preflight refused", "OPTIONS", "/local/_echo", {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "{}" is valid JSON without the required `name`, which is what brings the validation row to
    // 422 rather than 200.
    auto r = http(port, c.method, c.target, c.method == "POST" ? "{}" : "", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header("content-security-policy"), "frame-ancestors 'none'");
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
  }
}

TEST_F(BridgeCore, TokenGuardRefusesMissingWrongAndQueryTokens) {
  std::string wrong = bridge->token;
  // Changes just the last character and keeps the length, so a comparison that looked at a prefix
  // or at the size alone would fail here. The choice between 'a' and 'b' makes sure the result
  // differs from the real token.
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  } cases[] = {
      {"no header", "/local/_echo", {}, 403},
      {"one character off", "/local/_echo", with_token(wrong), 403},
      {"token in the query", "/local/_echo?token=" + bridge->token, {}, 403},
      {"right header", "/local/_echo", with_token(bridge->token), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http(port, "POST", c.target, R"({"name": "ok"})", c.headers);
    EXPECT_EQ(r.status, c.want) << r.body;
    if (c.want == 403) { EXPECT_EQ(r.body, R"({"detail":"本机令牌不正确"})"); }
  }
}

// The wrong query token differs in its first character: a token starting with "3f" is sent as
// "xf". The empty one shows that a `token` parameter being present is not enough.
TEST_F(BridgeCore, SoftGuardAlsoTakesANonEmptyQueryToken) {
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  } cases[] = {
      {"header", "", with_token(bridge->token), 200},
      {"query", "&token=" + bridge->token, {}, 200},
      {"empty query", "&token=", {}, 403},
      {"wrong query", "&token=" + std::string(1, bridge->token[0] == 'x' ? 'y' : 'x') + bridge->token.substr(1), {}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is sent as a%20b.txt and comes back as "a b.txt", so this also checks that query
    // values are percent-decoded.
    auto r = http(port, "GET", "/local/_raw?path=a%20b.txt" + c.query, "", c.headers);
    EXPECT_EQ(r.status, c.want);
    if (c.want == 200) { EXPECT_EQ(r.body, R"({"path":"a b.txt"})"); }
  }
}

// The last row fixes the order: the same broken body that gives 422 with the token gives 403
// without it. The Chinese rows fix the unit of the length limit: five characters are 15 bytes in
// UTF-8 and still fit a maximum of 5, while six do not. The deeply nested row must come back as an
// ordinary 422, where a parser recursing once per level could use up the stack.
TEST_F(BridgeCore, GuardComesBeforeValidationWhichListsFailures) {
  struct Case {
    const char* name;
    std::string body;
    bool token;
    int want;
  } cases[] = {
      {"not json", "{oops", true, 422},
      {"missing member", "{}", true, 422},
      {"wrong type", R"({"name": 5})", true, 422},
      {"too long in characters", R"({"name": "六个中文字符"})", true, 422},
      {"five chinese characters fit", R"({"name": "五个中文字"})", true, 200},
      {"array of non-strings", R"({"name": "a", "tags": [1]})", true, 422},
      {"nested 150000 deep", R"({"name": "a", "tags": )" + std::string(150000, '[') + std::string(150000, ']') + "}", true, 422},
      {"bad body without the token", "{oops", false, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.token ? with_token(bridge->token) : std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}};
    auto r = http(port, "POST", "/local/_echo", c.body, headers);
    EXPECT_EQ(r.status, c.want) << r.body;
    if (c.want == 422) { EXPECT_TRUE(parse_json(r.body).value()["detail"].is_array()); }
  }
  // The same order holds for query parameters: `path` is missing in both requests, and only the
  // one with the token gets as far as hearing about it.
  EXPECT_EQ(http(port, "GET", "/local/_raw").status, 403);
  EXPECT_EQ(http(port, "GET", "/local/_raw", "", with_token(bridge->token)).status, 422);
  auto ok = http(port, "POST", "/local/_echo", R"({"name": "a", "extra": 1})", with_token(bridge->token));
  EXPECT_EQ(ok.body, R"({"name":"a","tags":[]})") << "defaults filled in, other members ignored";
}

TEST_F(BridgeCore, UnknownPathsAndFailuresHaveTheirReplies) {
  EXPECT_EQ(http(port, "GET", "/nothing/here").body, R"({"detail":"接口不存在"})");
  EXPECT_EQ(http(port, "GET", "/nothing/here").status, 404);
  auto gone = http(port, "GET", "/local/_gone", "", with_token(bridge->token));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"detail":"没有这个东西"})");
  auto boom = http(port, "GET", "/local/_boom", "", with_token(bridge->token));
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(parse_json(boom.body).value()["detail"], "kaput");
}

TEST_F(BridgeCore, HostHeaderMustNameThisMachine) {
  std::string p = std::to_string(port);
  struct Case {
    std::string host;
    int want;
  } cases[] = {{"127.0.0.1:" + p, 200}, {"localhost:" + p, 200}, {"LOCALHOST:" + p, 200},
               {"evil.example:" + p, 403}, {"127.0.0.1", 403}, {"localhost:1", 403}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = http(port, "GET", "/", "", {{"Host", c.host}});
    EXPECT_EQ(r.status, c.want);
    if (c.want == 403) { EXPECT_EQ(r.body.find(bridge->token), std::string::npos); }
  }
}

TEST_F(BridgeCore, PreflightIsAllowedOnlyForListedOriginsMethodsAndHeaders) {
  std::string own = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* name;
    std::string origin, method, headers;
    int want;
  } cases[] = {
      {"own origin", own, "POST", "content-type, x-local-token", 200},
      {"localhost origin", "http://localhost:" + std::to_string(port), "GET", "", 200},
      {"foreign origin", "http://evil.example", "POST", "content-type", 400},
      {"other method", own, "DELETE", "", 400},
      {"other header", own, "POST", "authorization", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> h = {{"Origin", c.origin},
                                                          {"Access-Control-Request-Method", c.method}};
    if (!c.headers.empty()) h.emplace_back("Access-Control-Request-Headers", c.headers);
    auto r = http(port, "OPTIONS", "/local/_echo", "", h);
    EXPECT_EQ(r.status, c.want);
    // Depends on the origin alone, not on the outcome: DELETE from the bridge's own origin is
    // refused with 400 yet still carries the allow-origin header.
    bool listed = c.origin != "http://evil.example";
    EXPECT_EQ(r.header("access-control-allow-origin"), listed ? c.origin : "");
  }
  // A plain GET is not refused for its Origin. It just gets no allow-origin header, so a browser
  // keeps the reply from the foreign page's script.
  auto simple = http(port, "GET", "/", "", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(simple.header("access-control-allow-origin"), "");
}

// A connected socket to 127.0.0.1:port that has sent `request`; -1 when it could not.
int send_raw(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test program. A partial send counts as a failure too.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The listener is taken before the rest of a start: a connection made in between is
// neither refused nor answered; it is served once the server accepts, and reset,
// unanswered, when the start fails and the listener goes.
TEST(BridgeListener, AConnectionMadeBeforeAcceptingWaitsForTheOutcome) {
  for (bool start_succeeds : {true, false}) {
    SCOPED_TRACE(start_succeeds ? "start succeeds" : "start fails");
    asio::io_context io;
    Bridge b;
    // No start() runs in this test, so the executor and port are filled in by hand; that lets
    // bind() and accept() be called as separate steps.
    b.ex = io.get_executor();
    b.port = testing::free_port();
    b.add({"GET", "/local/_ping", Guard::NONE, {}, {},
           [](Request&) -> asio::awaitable<Response> { co_return json_reply(Json{{"ok", true}}); }});
    auto server = std::make_unique<HttpServer>(b, bridge_front(b));
    server->bind(b.port);

    // The kernel completes connections to a listening socket by itself and holds the bytes sent,
    // so this succeeds though nothing has been accepted yet.
    int fd = send_raw(b.port, "GET /local/_ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(b.port) +
                                  "\r\nConnection: close\r\n\r\n");
    ASSERT_GE(fd, 0) << "the port refused a connection before the server accepted";
    io.poll();  // whatever the loop has ready runs; nothing may read the request yet
    char byte;
    // -1 with EAGAIN means the connection is open and silent. A closed connection would give 0,
    // and an early answer 1.
    EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << "answered before accepting";

    std::string reply;
    if (start_succeeds) {
      server->accept();
      // An io_context that ran out of work stays stopped, and without the restart run() would
      // return immediately and the request would go unanswered.
      io.restart();  // the poll above ran out of work
      std::thread loop([&] { io.run(); });
      char buf[4096];
      // Reads until the server closes, which the request's "Connection: close" asks for; on a
      // connection kept alive this loop would block after the reply.
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
      io.stop();
      loop.join();
      EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
      EXPECT_NE(reply.find(R"({"ok":true})"), std::string::npos) << reply;
    } else {
      // Destroying the server closes the listener, and with it the connection still waiting in its
      // queue. The blocking recv below then returns 0 or an error instead of hanging.
      server.reset();
      EXPECT_LE(::recv(fd, &byte, 1, 0), 0) << "a failed start answered";
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace orvantis::bridge
