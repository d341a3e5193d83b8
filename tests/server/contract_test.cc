// The app's own control-plane client against the real orvantis-server, which talks
// to the real scripted upstream: accounts, credits, codes and agent turns exactly as
// the app relies on them.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "agent/api/api.h"
#include "api/support.h"
#include "pg_cluster.h"
#include "support.h"

namespace orvantis::servertest {
namespace {

namespace asio = boost::asio;

using apitest::error_of;
using apitest::on_loop;

Json login(const Server& s, const std::string& email, const std::string& password, bool allow_register = true) {
  return on_loop([&] { return api::login(s.url, email, password, allow_register); });
}
Json me(const Server& s, const std::string& token) { return on_loop([&] { return api::me(s.url, token); }); }
Json redeem(const Server& s, const std::string& token, const std::string& code) {
  return on_loop([&] { return api::post(s.url, token, "/api/redeem", Json{{"code", code}}); });
}

// One agent turn: every event until the stream ends. A ControlPlaneError is thrown.
std::vector<Json> turn(const Server& s, const std::string& token, const Json& items, const std::string& model = "") {
  api::RunRequest r;
  r.session_id = "0123456789abcdef";
  r.items = items;
  r.tools = Json::array({Json{{"type", "function"}, {"name", "write_file"}, {"description", "写文件"},
                              {"parameters", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}}});
  r.system = "工作目录：/tmp/w";
  r.model = model;
  return on_loop([&]() -> asio::awaitable<std::vector<Json>> {
    std::vector<Json> out;
    api::EventStream es = api::run(s.url, token, r);
    while (std::optional<Json> ev = co_await es.next()) out.push_back(std::move(*ev));
    co_return out;
  });
}

std::vector<Json> of_type(const std::vector<Json>& events, const std::string& type) {
  std::vector<Json> out;
  for (const Json& e : events)
    if (e.value("type", "") == type) out.push_back(e);
  return out;
}

Json user(const std::string& text) { return Json{{"role", "user"}, {"content", text}}; }

TEST(ServerAccounts, LoginFallsBackToRegistrationAndRefusalsShareTheirWords) {
  Upstream up;
  Server s(up.url);
  Json first = login(s, "  New@Example.com ", "secret-1");
  EXPECT_EQ(first["email"], "new@example.com");
  EXPECT_EQ(first["credits"], 100);
  std::string token = first["token"];
  EXPECT_GE(token.size(), 43u);   // 256 bits in base64url, and a prefix
  EXPECT_EQ(me(s, token)["credits"], 100);

  // A wrong password: the client's fall-back registration meets the existing e-mail,
  // and the user reads the same words either way.
  std::string wrong = error_of([&] { login(s, "new@example.com", "wrong-pass"); });
  EXPECT_NE(wrong.find("邮箱或密码"), std::string::npos) << wrong;
  EXPECT_EQ(wrong.find("已"), std::string::npos) << wrong;   // never "already registered"
  std::string no_fallback = error_of([&] { login(s, "new@example.com", "wrong-pass", false); });
  EXPECT_EQ(no_fallback, wrong);

  Json again = login(s, "new@example.com", "secret-1", false);
  EXPECT_NE(again["token"], token);
  EXPECT_EQ(me(s, again["token"])["email"], "new@example.com");
  EXPECT_NE(error_of([&] { me(s, "ovt_forged"); }).find("登录"), std::string::npos);
  EXPECT_NE(error_of([&] { me(s, ""); }), "no error");
}

TEST(ServerAccounts, RefusesBadRequestsWithAReason) {
  Upstream up;
  Server s(up.url);
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    const char* detail;
  } cases[] = {
      {"body not JSON", "POST", "/api/auth/login", "{oops", 400, "JSON"},
      {"no password", "POST", "/api/auth/register", R"({"email":"a@b.c"})", 422, "password"},
      {"bad e-mail", "POST", "/api/auth/register", R"({"email":"nobody","password":"secret-1"})", 422, "邮箱"},
      {"short password", "POST", "/api/auth/register", R"({"email":"a@b.c","password":"123"})", 422, "密码"},
      {"wrong method", "GET", "/api/redeem", "", 405, "POST"},
      {"unknown path", "GET", "/api/nothing", "", 404, "没有"},
      {"run without token", "POST", "/api/agent/run", R"({"session_id":"s","input":[],"tools":[],"system":""})", 401, "登录"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = orvantis::testing::http(s.port, c.method, c.path, c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status);
    Json j = Json::parse(r.body);
    EXPECT_NE(j.value("detail", "").find(c.detail), std::string::npos) << r.body;
  }
}

TEST(ServerAccounts, RepeatedFailedLoginsSlowDownThenTheOwnerGetsIn) {
  Upstream up;
  Server s(up.url);
  login(s, "owner@example.com", "right-pass");
  std::string last;
  for (int i = 0; i < 6; ++i) last = error_of([&] { login(s, "owner@example.com", "guess" + std::to_string(i), false); });
  EXPECT_NE(last.find("秒后再试"), std::string::npos) << last;
  // Even the right password waits now, so guessing cannot go faster than the wait.
  EXPECT_NE(error_of([&] { login(s, "owner@example.com", "right-pass", false); }).find("秒后再试"), std::string::npos);
  // Another e-mail from the same address is not held back yet.
  EXPECT_NO_THROW(login(s, "other@example.com", "other-pass"));
}

TEST(ServerAccounts, ClosedRegistrationRefusesNewcomersButOperatorsCreateAccounts) {
  Upstream up;
  Server s(up.url, Json{{"registration", "closed"}, {"signup_credits", 5}});
  std::string refused = error_of([&] { login(s, "stranger@example.com", "secret-1"); });
  EXPECT_NE(refused.find("联系管理员"), std::string::npos) << refused;
  CliResult made = s.cli({"accounts", "create", "member@example.com", "--password-stdin"}, "member-pass\n");
  ASSERT_EQ(made.status, 0) << made.out;
  Json j = login(s, "member@example.com", "member-pass");
  EXPECT_EQ(j["credits"], 5);
  ASSERT_EQ(s.cli({"accounts", "disable", "member@example.com"}).status, 0);
  EXPECT_NE(error_of([&] { me(s, j["token"]); }).find("登录"), std::string::npos);   // its log-ins ended
  EXPECT_NE(error_of([&] { login(s, "member@example.com", "member-pass"); }).find("停用"), std::string::npos);
}

TEST(ServerCredits, CodesRedeemOnceAndOperatorAdjustmentsShowInTheLedger) {
  Upstream up;
  Server s(up.url);
  std::string token = login(s, "a@example.com", "secret-1")["token"];
  std::string code = s.mint(250);
  Json r = redeem(s, token, code);
  EXPECT_EQ(r["credits_added"], 250);
  EXPECT_EQ(r["credits"], 350);
  EXPECT_EQ(me(s, token)["credits"], 350);
  std::string twice = error_of([&] { redeem(s, token, code); });
  EXPECT_NE(twice.find("兑换码"), std::string::npos) << twice;
  // Typed in lower case with blanks, a code still works.
  std::string other = s.mint(1);
  std::string typed;
  for (char ch : other) typed += ch == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(redeem(s, token, typed)["credits_added"], 1);

  CliResult adj = s.cli({"credits", "adjust", "a@example.com", "-51", "--reason", "goodwill correction"});
  ASSERT_EQ(adj.status, 0) << adj.out;
  EXPECT_EQ(me(s, token)["credits"], 300);
  EXPECT_NE(s.cli({"credits", "adjust", "a@example.com", "5"}).status, 0);   // a reason is required
  CliResult ledger = s.cli({"ledger", "a@example.com"});
  EXPECT_NE(ledger.out.find("goodwill correction"), std::string::npos) << ledger.out;
  EXPECT_NE(ledger.out.find("balance\t300"), std::string::npos) << ledger.out;
}

TEST(ServerCredits, FiftyConcurrentRedemptionsOfOneCodeCreditItOnce) {
  Upstream up;
  Server s(up.url);
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) tokens.push_back(login(s, "r" + std::to_string(i) + "@example.com", "secret-1")["token"]);
  std::string code = s.mint(1000);
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i)
    threads.emplace_back([&, i] {
      try {
        redeem(s, tokens[i % 5], code);
        ++ok;
      } catch (const api::ControlPlaneError& e) {
        if (std::string(e.what()).find("兑换码") != std::string::npos) ++refused;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 49);
  long long total = 0;
  for (const std::string& t : tokens) total += me(s, t)["credits"].get<long long>();
  EXPECT_EQ(total, 5 * 100 + 1000);
}

// Two server instances behind one address share one PostgreSQL database: an account
// made on one logs in on the other, tokens work on both, and a code raced from both
// is credited once.
TEST(ServerPostgres, TwoInstancesShareAccountsAndCreditARacedCodeOnce) {
  PgCluster* pg = PgCluster::get();
  if (!pg) GTEST_SKIP() << PgCluster::why_not();
  Json cfg = {{"database", {{"kind", "postgres"}, {"url", pg->new_database()}}}};
  Upstream up;
  Server a(up.url, cfg), b(up.url, cfg);
  std::string ta = login(a, "pg@example.com", "secret-1")["token"];
  std::string tb = login(b, "pg@example.com", "secret-1", false)["token"];
  EXPECT_EQ(me(b, ta)["credits"], 100);
  EXPECT_EQ(me(a, tb)["credits"], 100);
  std::string code = a.mint(40);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i)
    threads.emplace_back([&, i] {
      try {
        redeem(i % 2 ? b : a, i % 2 ? tb : ta, code);
        ++ok;
      } catch (const api::ControlPlaneError&) {
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(me(a, ta)["credits"], 140);
  EXPECT_EQ(me(b, tb)["credits"], 140);
}

TEST(ServerRun, StreamsTextAndAssembledToolCallsAndChargesByUsage) {
  Upstream up(Json::array({
      Json{{"text", {"我先", "写个文件。"}},
           {"tool_calls", {{{"id", "call_A"}, {"name", "write_file"}, {"arguments", {"{\"pa", "th\": \"a.txt\", ", "\"content\": \"你好\"}"}}}}},
           {"usage", {{"prompt_tokens", 1500}, {"completion_tokens", 250}}}},
      Json{{"text", {"写好了。"}}, {"usage", {{"prompt_tokens", 2000}, {"completion_tokens", 10}}}},
  }));
  Server s(up.url);
  std::string token = login(s, "a@example.com", "secret-1")["token"];

  std::vector<Json> events = turn(s, token, Json::array({user("写一个文件")}));
  std::vector<Json> texts = of_type(events, "text");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0]["text"], "我先");
  std::vector<Json> calls = of_type(events, "tool_call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["name"], "write_file");
  EXPECT_EQ(calls[0]["call_id"], "call_A");
  EXPECT_EQ(calls[0]["arguments"], (Json{{"path", "a.txt"}, {"content", "你好"}}));
  std::vector<Json> items = of_type(events, "output_items");
  ASSERT_EQ(items.size(), 1u);
  std::vector<Json> done = of_type(events, "done");
  ASSERT_EQ(done.size(), 1u);
  // 1500 tokens at 1 credit a thousand, 250 at 2 a thousand.
  EXPECT_EQ(done[0]["credits_spent"], 2);
  EXPECT_EQ(done[0]["credits_left"], 98);
  EXPECT_EQ(events.back()["type"], "done");

  // The next turn sends back the items and the call's output, as the app does.
  Json next = Json::array({user("写一个文件")});
  for (const Json& it : items[0]["items"]) next.push_back(it);
  next.push_back(Json{{"type", "function_call_output"}, {"call_id", "call_A"}, {"output", "已写入 /tmp/w/a.txt（2 字符）"}});
  std::vector<Json> second = turn(s, token, next);
  EXPECT_EQ(of_type(second, "done").at(0)["credits_left"], 98 - 3);
  EXPECT_EQ(me(s, token)["credits"], 95);

  Json sent = up.requests()["requests"][1]["body"];
  EXPECT_EQ(sent["model"], "scripted-model");
  EXPECT_EQ(sent["stream"], true);
  Json msgs = sent["messages"];
  // system, user, the assistant's text with its call, the call's output
  ASSERT_EQ(msgs.size(), 4u) << msgs.dump();
  EXPECT_EQ(msgs[0]["role"], "system");
  EXPECT_EQ(msgs[2]["role"], "assistant");
  EXPECT_EQ(msgs[2]["content"], "我先写个文件。");
  EXPECT_EQ(msgs[2]["tool_calls"][0]["id"], "call_A");
  EXPECT_EQ(msgs[3]["role"], "tool");
  EXPECT_EQ(msgs[3]["tool_call_id"], "call_A");
  EXPECT_EQ(sent["tools"][0]["function"]["name"], "write_file");
  EXPECT_EQ(up.requests()["requests"][0]["headers"]["authorization"], "Bearer sk-test-key-0123456789");

  CliResult usage = s.cli({"usage", "a@example.com"});
  EXPECT_NE(usage.out.find("scripted-model\t2\t3500\t260\t5"), std::string::npos) << usage.out;
}

TEST(ServerRun, UpstreamFailuresBecomeAnErrorEventAUserCanActOn) {
  struct Case {
    const char* name;
    Json turn;
    const char* words;
  } cases[] = {
      {"refused key", Json{{"status", 401}, {"body", {{"error", {{"message", "Incorrect API key sk-test-key-0123456789"}}}}}}, "密钥"},
      {"rate limit", Json{{"status", 429}, {"body", {{"error", {{"message", "slow down"}}}}}}, "稍等"},
      {"server error", Json{{"status", 502}, {"body", "bad gateway"}}, "稍后"},
      {"cut in the middle", Json{{"text", {"半句"}}, {"cut", true}}, "中途断开"},
      {"error inside the stream", Json{{"text", {"x"}}, {"error_chunk", "overloaded"}}, "overloaded"},
      {"silence", Json{{"stall", true}}, "太久没有回应"},
  };
  Upstream up;
  Server s(up.url, Json{{"upstream", {{"idle_timeout_seconds", 1}}}});
  std::string token = login(s, "a@example.com", "secret-1")["token"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up.script(Json::array({c.turn}));
    std::vector<Json> events = turn(s, token, Json::array({user("hi")}));
    std::vector<Json> errors = of_type(events, "error");
    ASSERT_EQ(errors.size(), 1u);
    std::string message = errors[0]["message"];
    EXPECT_NE(message.find(c.words), std::string::npos) << message;
    EXPECT_TRUE(of_type(events, "done").empty());
  }
  std::string log = s.proc->output();
  EXPECT_EQ(log.find("sk-test-key-0123456789"), std::string::npos) << "the upstream key reached the log";
  EXPECT_NE(log.find("upstream:"), std::string::npos);
}

TEST(ServerRun, RefusesBeforeTheUpstreamWhenCreditsAreGoneOrTheModelIsUnknown) {
  Upstream up(Json::array({Json{{"text", {"ok"}}, {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}}}}}));
  Server s(up.url, Json{{"signup_credits", 0}});
  std::string token = login(s, "poor@example.com", "secret-1")["token"];
  std::string refused = error_of([&] { turn(s, token, Json::array({user("hi")})); });
  EXPECT_NE(refused.find("充值"), std::string::npos) << refused;
  std::string bad_model = error_of([&] { turn(s, token, Json::array({user("hi")}), "no-such-model"); });
  EXPECT_NE(bad_model.find("no-such-model"), std::string::npos) << bad_model;
  EXPECT_TRUE(up.requests()["requests"].empty());

  redeem(s, token, s.mint(10));
  std::vector<Json> events = turn(s, token, Json::array({user("hi")}), "other-model");
  EXPECT_EQ(of_type(events, "done").size(), 1u);
  EXPECT_EQ(up.requests()["requests"][0]["body"]["model"], "other-model");
}

TEST(ServerRun, ClosingTheStreamCancelsTheUpstreamRequest) {
  Upstream up(Json::array({Json{{"text", {"第一段"}}}, Json{{"text", {"第二段"}}, {"stall", true}}}));
  Server s(up.url);
  std::string token = login(s, "a@example.com", "secret-1")["token"];
  turn(s, token, Json::array({user("one")}));
  api::RunRequest r;
  r.session_id = "s";
  r.items = Json::array({user("two")});
  on_loop([&]() -> asio::awaitable<int> {
    api::EventStream es = api::run(s.url, token, r);
    // The first piece of text arrives; then the consumer walks away.
    std::optional<Json> first = co_await es.next();
    co_return first ? 1 : 0;
  });
  Json seen = up.requests("?until_closed=1&timeout_ms=15000");
  EXPECT_EQ(seen["client_closed"], 1) << seen.dump();
}

}  // namespace
}  // namespace orvantis::servertest
