// The test control plane itself: later tests and benchmarks lean on it, so its
// accounts, credits, codes, turns and switches are held to what its --help promises.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include "agent/api/api.h"
#include "agent/api/request.h"
#include "tests/api/support.h"
#include "tests/support/support.h"

namespace orvantis::api {
namespace {

using apitest::error_of;
using apitest::on_loop;
using apitest::TestCP;

// Starts a fresh control plane process for nearly every test and drives it over HTTP with the
// client's own calls, so that accounts, balances, script position and recorded requests begin anew
// each time. A script is an array of turns and a turn is an array of events; a run plays the next
// turn and the helpers hand its events back as JSON to compare whole. Refusals reach the tests as
// exceptions, whose messages error_of turns into strings. The command line tests run the program
// directly instead and look at its output or exit status.
Json text(const std::string& t) { return Json{{"type", "text"}, {"text", t}}; }

// Reads until next() gives nothing, so the turn is over, and the next one due, when this returns.
// An error event is an ordinary element of the result, while a thrown failure passes through
// on_loop to the caller. The captures by reference hold because on_loop blocks until the coroutine
// has finished.
std::vector<Json> one_turn(const TestCP& cp, const std::string& token) {
  RunRequest r;
  r.session_id = "s";
  return on_loop([&]() -> boost::asio::awaitable<std::vector<Json>> {
    std::vector<Json> out;
    EventStream s = run(cp.url(), token, r);
    while (std::optional<Json> ev = co_await s.next()) out.push_back(std::move(*ev));
    co_return out;
  });
}

// A refusal throws, so a test that needs only the request to be made may drop the result.
Json get(const TestCP& cp, const std::string& path, const std::string& token) {
  return json_request(cp.url() + path, token);
}
// Endpoints that work without an account are called with an empty token.
Json post_json(const TestCP& cp, const std::string& path, const std::string& token, const Json& body) {
  return json_request(cp.url() + path, token, "POST", body);
}

TEST(TestControlPlane, PrintsItsAddressFirst) {
  TestCP cp;
  // TestCP took the port from the digits after the last colon of this same line. Comparing the
  // whole line also catches text before or after the address, which that parsing would let
  // through.
  EXPECT_EQ(cp.first_line(), "listening on http://127.0.0.1:" + std::to_string(cp.port()));
}

// Its command line is the host's business: under Wine only its serving is tried.
#if !defined(_WIN32)
TEST(TestControlPlane, HelpSaysItIsATestDouble) {
  FILE* p = popen((orvantis::testing::bin_dir() + "/orvantis-testcp --help").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the program and gives its wait status, so 0 means a normal exit with code 0.
  // The output was read to its end first, so the program never writes into a closed pipe.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_NE(out.find("TEST DOUBLE of the operator's control plane"), std::string::npos);
  for (const char* opt : {"--port", "--tls", "--script", "--code", "--reply", "_cut", "_stall", "delay_ms"})
    EXPECT_NE(out.find(opt), std::string::npos) << opt;
}

TEST(TestControlPlane, RefusesBadCommandLines) {
  for (const char* args : {"--nope", "--code X", "--reply /api/me", "--token t"}) {
    SCOPED_TRACE(args);
    std::string cmd = orvantis::testing::bin_dir() + "/orvantis-testcp " + args + " 2>/dev/null";
    // std::system gives a wait status, from which WEXITSTATUS takes the exit code. Asking for
    // exactly 2 also keeps a missing program from passing, since the shell reports that as 127.
    EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 2);
  }
}
#endif

TEST(TestControlPlane, AccountsStartWithHundredCredits) {
  TestCP cp;
  Json reg = post_json(cp, "/api/auth/register", "", Json{{"email", "a@example.com"}, {"password", "password1"}});
  EXPECT_EQ(reg["email"], "a@example.com");
  EXPECT_EQ(reg["credits"], 100);
  Json me = get(cp, "/api/me", reg["token"]);
  EXPECT_EQ(me["credits"], 100);
  Json login = post_json(cp, "/api/auth/login", "", Json{{"email", "a@example.com"}, {"password", "password1"}});
  // Logging in issues a new token rather than repeating the one from registration; the next line
  // shows that it belongs to the same account.
  EXPECT_NE(login["token"], reg["token"]);
  EXPECT_EQ(get(cp, "/api/me", login["token"])["email"], "a@example.com");
}

TEST(TestControlPlane, RefusesWithTheWordsTheClientLooksFor) {
  TestCP cp({"--account", "a@example.com:password1"});
  auto refusal = [&](const char* path, const Json& body) {
    return error_of([&] { post_json(cp, path, "", body); });
  };
  Json wrong = {{"email", "a@example.com"}, {"password", "password2"}};
  Json unknown = {{"email", "b@example.com"}, {"password", "password1"}};
  // Only this fragment is held, not the whole sentence. A wrong password, an unknown address and
  // registering a taken address must all contain it.
  EXPECT_NE(refusal("/api/auth/login", wrong).find("邮箱或密码"), std::string::npos);
  EXPECT_NE(refusal("/api/auth/login", unknown).find("邮箱或密码"), std::string::npos);
  EXPECT_NE(refusal("/api/auth/register", wrong).find("邮箱或密码"), std::string::npos);
  EXPECT_EQ(refusal("/api/auth/login", Json{{"email", "a@example.com"}}), "请求体要有文本成员 email 和 password");
}

TEST(TestControlPlane, EveryAuthenticatedEndpointChecksTheToken) {
  TestCP cp({"--account", "a@example.com:password1", "--token", "good"});
  // The payload is complete, so a refused run can only be about the token and not about a missing
  // member.
  Json run_body = {{"session_id", "s"}, {"input", Json::array()}, {"tools", Json::array()}, {"system", ""}};
  // "goo" is the start of the valid token "good": a comparison by prefix would let it in.
  for (const std::string token : {"", "bad", "goo"}) {
    SCOPED_TRACE("token '" + token + "'");
    EXPECT_EQ(error_of([&] { get(cp, "/api/me", token); }), "登录已失效，请重新登录");
    EXPECT_EQ(error_of([&] { post_json(cp, "/api/redeem", token, Json{{"code", "x"}}); }), "登录已失效，请重新登录");
    EXPECT_EQ(error_of([&] { post_json(cp, "/api/agent/run", token, run_body); }), "登录已失效，请重新登录");
  }
  EXPECT_EQ(get(cp, "/api/me", "good")["email"], "a@example.com");
}

TEST(TestControlPlane, RedeemCodesWorkOnce) {
  // Each code is given as name=credits, and the amount may be a fraction.
  TestCP cp({"--code", "GIFT-50=50", "--code", "HALF=0.5"});
  std::string token = cp.register_account();
  Json r = post_json(cp, "/api/redeem", token, Json{{"code", "GIFT-50"}});
  EXPECT_EQ(r["credits_added"], 50);
  EXPECT_EQ(r["credits"], 150);
  EXPECT_EQ(get(cp, "/api/me", token)["credits"], 150);
  // A spent code is refused in the same words as one that never existed.
  EXPECT_EQ(error_of([&] { post_json(cp, "/api/redeem", token, Json{{"code", "GIFT-50"}}); }), "兑换码无效或已被使用");
  EXPECT_EQ(error_of([&] { post_json(cp, "/api/redeem", token, Json{{"code", "NOPE"}}); }), "兑换码无效或已被使用");
  // 150 + 0.5 = 150.5, which also shows that the two refusals above left the balance alone. A
  // double holds this value exactly, so plain equality is enough.
  EXPECT_EQ(post_json(cp, "/api/redeem", token, Json{{"code", "HALF"}})["credits"], 150.5);
}

TEST(TestControlPlane, ServesTurnsInOrderAcrossRequestsAndCharges) {
  // "$balance" is replaced by the balance after the turn's own charge: 100 - 3 = 97. The second
  // turn names no credits_left and must come back without one, though it is charged too: 97 - 4 =
  // 93.
  Json turns = Json::array({
      Json::array({text("1"), Json{{"type", "done"}, {"credits_spent", 3}, {"credits_left", "$balance"}}}),
      Json::array({text("2"), Json{{"type", "done"}, {"credits_spent", 4}}}),
  });
  TestCP cp = TestCP::with_script(turns);
  std::string token = cp.register_account();
  EXPECT_EQ(one_turn(cp, token), (std::vector<Json>{text("1"), Json{{"type", "done"}, {"credits_spent", 3}, {"credits_left", 97}}}));
  EXPECT_EQ(one_turn(cp, token), (std::vector<Json>{text("2"), Json{{"type", "done"}, {"credits_spent", 4}}}));
  EXPECT_EQ(get(cp, "/api/me", token)["credits"], 93);
  // Both turns are used up, so a third run still gives a stream, holding a single error event.
  std::vector<Json> past_end = one_turn(cp, token);
  ASSERT_EQ(past_end.size(), 1u);
  EXPECT_EQ(past_end[0]["type"], "error");
}

TEST(TestControlPlane, LoopStartsTheScriptOver) {
  TestCP cp = TestCP::with_script(Json::array({Json::array({text("a")}), Json::array({text("b")})}), {"--loop"});
  std::string token = cp.register_account();
  std::vector<std::string> seen;
  // Five runs over two turns pass the end of the script twice, so a restart that worked only once
  // would show.
  for (int i = 0; i < 5; ++i) seen.push_back(one_turn(cp, token)[0]["text"]);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "a", "b", "a"}));
}

TEST(TestControlPlane, ScriptAndRepliesCanChangeWhileRunning) {
  TestCP cp = TestCP::with_script(Json::array({Json::array({text("old")})}));
  std::string token = cp.register_account();
  // The posted script replaces the one from the command line before any of its turns was served,
  // so "old" must not appear.
  post_json(cp, "/_test/script", "", Json::array({Json::array({text("new")})}));
  EXPECT_EQ(one_turn(cp, token), (std::vector<Json>{text("new")}));
  // The body is a string sent as the reply's raw text, not a nested object. The client takes its
  // error message from the "detail" member.
  post_json(cp, "/_test/reply", "", Json{{"path", "/api/me"}, {"status", 500}, {"body", R"({"detail": "坏了"})"}});
  EXPECT_EQ(error_of([&] { get(cp, "/api/me", token); }), "坏了");
  // Status 0 removes the canned reply, and the path answers from the real account again.
  post_json(cp, "/_test/reply", "", Json{{"path", "/api/me"}, {"status", 0}});
  EXPECT_EQ(get(cp, "/api/me", token)["credits"], 100);
}

TEST(TestControlPlane, RecordsRequestsButNotItsOwnTestEndpoints) {
  TestCP cp;
  std::string token = cp.register_account();
  get(cp, "/api/me", token);
  // Called for its side effect: were this request recorded, the next call would list three entries
  // instead of the registration and /api/me.
  cp.requests();
  Json reqs = cp.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["method"], "GET");
  EXPECT_EQ(reqs[1]["path"], "/api/me");
  EXPECT_EQ(reqs[1]["headers"]["authorization"], "Bearer " + token);
  EXPECT_EQ(reqs[1]["body"], "");
  json_request(cp.url() + "/_test/requests", "", "DELETE");
  EXPECT_TRUE(cp.requests().empty());
}

TEST(TestControlPlane, ForgettingRequestsDuringAStreamKeepsTheRecordsApart) {
  // The second event is held back for 200 ms, which leaves the run unfinished while the records
  // are cleared and another request is made.
  TestCP cp = TestCP::with_script(Json::array({Json::array({text("a"), Json{{"type", "text"}, {"text", "b"}, {"delay_ms", 200}}})}));
  std::string token = cp.register_account();
  std::vector<Json> got = on_loop([&]() -> boost::asio::awaitable<std::vector<Json>> {
    std::vector<Json> out;
    EventStream s = run(cp.url(), token, RunRequest{});
    out.push_back(*co_await s.next());
    // Clears the record of the run that is still streaming. When that stream ends, its details
    // must not land on the /api/me record that was added meanwhile.
    json_request(cp.url() + "/_test/requests", "", "DELETE");
    get(cp, "/api/me", token);
    while (std::optional<Json> ev = co_await s.next()) out.push_back(std::move(*ev));
    co_return out;
  });
  EXPECT_EQ(got.size(), 2u);
  Json reqs = cp.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/api/me");
  EXPECT_FALSE(reqs[0].contains("stream"));
}

TEST(TestControlPlane, ChecksTheRunPayload) {
  TestCP cp;
  std::string token = cp.register_account();
  // The token is valid, so this refusal comes from the check of the body, which lacks three of the
  // four members.
  EXPECT_EQ(error_of([&] { post_json(cp, "/api/agent/run", token, Json{{"session_id", "s"}}); }),
            "请求体要有 session_id、input、tools 和 system");
}

TEST(TestControlPlane, RefusesDeeplyNestedBodies) {
  TestCP cp;
  // Brackets 150000 levels deep are well-formed JSON, so the refusal has to come from the depth
  // and not from a syntax error.
  std::string deep = std::string(150000, '[') + std::string(150000, ']');
  struct Case {
    const char* path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/auth/register", R"({"email": "a@example.com", "password": )" + deep + "}"},
      {"/_test/script", "[" + deep + "]"},
      {"/_test/reply", R"({"path": "/api/me", "status": 200, "body": )" + deep + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The body goes out as raw text, without building such a deep value in this process, and the
    // reply's status can be checked as a number.
    auto r = orvantis::testing::http(cp.port(), "POST", c.path, c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 422) << r.body;
  }
  // Still serving, and the requests it keeps for the tests are readable.
  Json seen = get(cp, "/_test/requests", "");
  // Three bodies were posted but only one is recorded, since the other two went to /_test/ paths.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/api/auth/register");
}

TEST(TestControlPlane, UnknownPathsAndMethods) {
  TestCP cp;
  EXPECT_EQ(error_of([&] { get(cp, "/api/nothing", ""); }), "Not Found");
  // The path exists but takes POST, so the answer must differ from the one for an unknown path.
  EXPECT_EQ(error_of([&] { get(cp, "/api/auth/login", ""); }), "Method Not Allowed");
}

TEST(TestControlPlane, StampsEventsWhenAsked) {
  TestCP cp = TestCP::with_script(Json::array({Json::array({text("a")})}), {"--stamp"});
  std::vector<Json> got = one_turn(cp, cp.register_account());
  ASSERT_EQ(got.size(), 1u);
  // The value changes from run to run, so only its presence and integer type are checked.
  EXPECT_TRUE(got[0]["t_ns"].is_number_integer());
}

}  // namespace
}  // namespace orvantis::api
