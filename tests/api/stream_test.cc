// Event streams (stream and run) against the real test control plane: parsing on the
// wire, the payload, failures before and after the stream started, and a consumer
// that stops early.
#include "agent/api/api.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "tests/api/support.h"

namespace orvantis::api {
namespace {

namespace asio = boost::asio;
using apitest::on_loop;
using apitest::TestCP;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Serves both as an entry of a server script and as the event expected from it.
Json text(const std::string& t) { return Json{{"type", "text"}, {"text", t}}; }

// Keeps what arrived before a failure next to the failure itself, so a test can check that neither
// hides the other.
struct Collected {
  std::vector<Json> events;
  std::string error;          // message of the ControlPlaneError, if any
  bool ended_after = false;   // next() gave nullopt after the error or end
};

// Owns the stream for the whole run, so the coroutine may refer to it. Only a ControlPlaneError is
// recorded; any other exception leaves the coroutine and is not mistaken for a refusal.
Collected collect(EventStream s) {
  return on_loop([&]() -> asio::awaitable<Collected> {
    Collected c;
    try {
      while (std::optional<Json> ev = co_await s.next()) c.events.push_back(std::move(*ev));
    } catch (const ControlPlaneError& e) {
      c.error = e.message();
    }
    // Asks once more after the end or the error: a finished stream must keep saying nullopt and
    // not throw again. This stands after the try block because co_await is not allowed inside a
    // catch handler.
    c.ended_after = !(co_await s.next()).has_value();
    co_return c;
  });
}

RunRequest simple_run() {
  RunRequest r;
  r.session_id = "s1";
  return r;
}

class StreamTest : public ::testing::Test {
 protected:
  // Runs after each test of the fixture, even one that a failed ASSERT left early. A reader still
  // alive here would also disturb the live_readers() counts of later tests.
  void TearDown() override { EXPECT_TRUE(wait_readers_idle(5s)) << "a reader thread is still running"; }
};

TEST_F(StreamTest, DeliversEventsInOrderAndIgnoresLinesThatCarryNone) {
  // A _raw entry goes onto the wire exactly as written, which allows lines that a well-formed
  // event could not produce.
  Json turn = Json::array({
      text("one"),
      Json{{"_raw", "data:{\"type\": \"text\", \"text\": \"no blank\"}\n\n"}},
      Json{{"_raw", "event: text\n"}},
      Json{{"_raw", "data: {\"type\": \"text\", broken\n\n"}},
      Json{{"_raw", ": comment\nid: 3\nretry: 10\n\n"}},
      text("two"),
      Json{{"_raw", "data: 42\n\n"}},
      Json{{"type", "done"}, {"credits_spent", 2}, {"credits_left", "$balance"}},
  });
  TestCP cp = TestCP::with_script(Json::array({turn}));
  std::string token = cp.register_account();
  Collected c = collect(run(cp.url(), token, simple_run()));
  EXPECT_EQ(c.error, "");
  EXPECT_TRUE(c.ended_after);
  // Four of the eight entries carry no event: the one without a blank, the lone event name, the
  // broken JSON and the comment block.
  ASSERT_EQ(c.events.size(), 4u);
  EXPECT_EQ(c.events[0], text("one"));
  EXPECT_EQ(c.events[1], text("two"));
  // A bare number is a valid JSON value and is handed on like an object; judging its shape is left
  // to the consumer.
  EXPECT_EQ(c.events[2], 42);
  // The server puts the balance in place of $balance: 100 credits less the 2 spent.
  EXPECT_EQ(c.events[3], (Json{{"type", "done"}, {"credits_spent", 2}, {"credits_left", 98}}));
}

TEST_F(StreamTest, HandsEachEventOverAsItArrives) {
  if (apitest::under_wine()) GTEST_SKIP() << apitest::WINE_CHUNKS;
  // The delay lies before the second event, so a client that held the reply back until its end
  // would deliver both at nearly the same time.
  Json turn = Json::array({text("early"), Json{{"type", "text"}, {"text", "late"}, {"delay_ms", 400}}});
  TestCP cp = TestCP::with_script(Json::array({turn}));
  std::string token = cp.register_account();
  std::vector<Clock::time_point> at;
  on_loop([&]() -> asio::awaitable<void> {
    EventStream s = run(cp.url(), token, simple_run());
    while (co_await s.next()) at.push_back(Clock::now());
  });
  ASSERT_EQ(at.size(), 2u);
  // Below the 400 ms of the script, since the first event may itself be noticed a little late.
  EXPECT_GE(at[1] - at[0], 300ms);
}

TEST_F(StreamTest, RunPayloadMembersAndTheirOrder) {
  struct Case {
    const char* name;
    std::string model;
    // Unset and 0 have the same effect: the member is left out, not sent as null or 0.
    std::optional<long long> limit;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"empty model, no limit", "", std::nullopt, {"session_id", "input", "tools", "system"}},
      {"limit 0 is not sent", "", 0, {"session_id", "input", "tools", "system"}},
      {"model only", "m1", std::nullopt, {"session_id", "input", "tools", "system", "model"}},
      {"limit only", "", 512, {"session_id", "input", "tools", "system", "max_output_tokens"}},
      {"both", "m1", 512, {"session_id", "input", "tools", "system", "model", "max_output_tokens"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunRequest r = simple_run();
    r.items = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
    r.tools = Json::array({Json{{"type", "function"}, {"name", "read_file"}}});
    r.system = "工作目录：/tmp";
    r.model = c.model;
    r.max_output_tokens = c.limit;
    Json payload = run_payload(r);
    std::vector<std::string> keys;
    // Walks the members in the order they are kept, which is that of insertion and not the
    // alphabet: session_id stands before input.
    for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, c.want);
    EXPECT_EQ(payload["input"], r.items);
    EXPECT_EQ(payload["tools"], r.tools);
  }
}

TEST_F(StreamTest, SendsTheFourMemberPayloadAsUtf8) {
  TestCP cp = TestCP::with_script(Json::array({Json::array({text("ok")})}));
  std::string token = cp.register_account();
  RunRequest r = simple_run();
  r.items = Json::array({Json{{"role", "user"}, {"content", "你好，世界"}}});
  r.system = "工作目录：/tmp";
  collect(run(cp.url(), token, r));
  // Entry 0 is the registration, entry 1 the run.
  Json req = cp.requests()[1];
  EXPECT_EQ(req["path"], "/api/agent/run");
  EXPECT_EQ(req["method"], "POST");
  std::string body = req["body"];
  EXPECT_NE(body.find("你好，世界"), std::string::npos) << body;
  // Together with the check above, this shows that the text travels as UTF-8 and not as escapes.
  EXPECT_EQ(body.find("\\u"), std::string::npos) << body;
  Json parsed = Json::parse(body);
  EXPECT_EQ(parsed, run_payload(r));
  // simple_run leaves the model and the limit unset, so neither optional member may appear.
  EXPECT_EQ(parsed.size(), 4u);
  // The same content through the JSON request function is escaped, and equal once parsed.
  EXPECT_EQ(Json::parse(dump_ascii(parsed)), parsed);
  EXPECT_EQ(req["headers"]["accept"], "text/event-stream");
  EXPECT_EQ(req["headers"]["content-type"], "application/json");
  EXPECT_EQ(req["headers"]["authorization"], "Bearer " + token);
}

TEST_F(StreamTest, SendsTheAuthorizationHeaderEvenWithoutAToken) {
  TestCP cp;
  Collected c = collect(run(cp.url(), "", simple_run()));
  EXPECT_EQ(c.error, "登录已失效，请重新登录");
  EXPECT_TRUE(c.ended_after);
  // Tests only the start of the value, because the blank after Bearer ends the header here and
  // trailing white space is not part of a header's value. No account was registered, so the run is
  // entry 0.
  EXPECT_TRUE(cp.requests()[0]["headers"]["authorization"].get<std::string>().starts_with("Bearer"));
}

TEST_F(StreamTest, RefusalsRaiseFromTheIteration) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  };
  std::vector<Case> cases = {
      {"detail", R"(402:{"detail": "余额不足，请先充值"})", "余额不足，请先充值"},
      {"no detail", R"(429:{"error": "slow down"})", "Too Many Requests"},
      {"not JSON", "502:<html>bad gateway</html>", "Bad Gateway"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCP cp({"--reply", "/api/agent/run=" + c.reply});
    // run() itself does not throw for a refusal; the error comes out of the first next(), inside
    // collect, and no event may precede it.
    Collected got = collect(run(cp.url(), "t", simple_run()));
    EXPECT_TRUE(got.events.empty());
    EXPECT_EQ(got.error, c.want);
    EXPECT_TRUE(got.ended_after);
  }
}

TEST_F(StreamTest, AnswersThatAreNoEventStreamEndAsErrorsNamingTheStatus) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  };
  // A redirect is reported, not followed, because the address in the settings is what needs
  // correcting. A 200 is not enough either: a JSON document is refused by its content type, which
  // the message names.
  std::vector<Case> cases = {
      {"redirect without body", "302:", "服务器返回了非预期内容：请求被转到了别的地址，请检查服务器地址（HTTP 302 Found）"},
      {"redirect with a page", "301:<html>moved</html>",
       "服务器返回了非预期内容：请求被转到了别的地址，请检查服务器地址（HTTP 301 Moved Permanently）"},
      {"a JSON document", R"(200:{"ok": true})",
       "服务器返回了非预期内容，不是任务的事件流（HTTP 200 OK，application/json）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCP cp({"--reply", "/api/agent/run=" + c.reply});
    Collected got = collect(run(cp.url(), "t", simple_run()));
    EXPECT_TRUE(got.events.empty());
    EXPECT_EQ(got.error, c.want);
    EXPECT_TRUE(got.ended_after);
  }
}

TEST_F(StreamTest, AnEmptyReplyIsNoFailure) {
  // A 200 with no body is a stream with no events: it ends at once and without an error, unlike
  // the JSON document above.
  TestCP cp({"--reply", "/api/agent/run=200:"});
  Collected c = collect(run(cp.url(), "t", simple_run()));
  EXPECT_TRUE(c.events.empty());
  EXPECT_EQ(c.error, "");
}

TEST_F(StreamTest, UnreachableServerGivesTheFriendlyMessage) {
  // The connection failure also waits for the first next(), where collect can record it like any
  // other error.
  Collected c = collect(run("http://127.0.0.1:" + std::to_string(apitest::closed_port()), "t", simple_run()));
  EXPECT_TRUE(c.error.starts_with("连不上服务器：")) << c.error;
  EXPECT_TRUE(c.ended_after);
}

TEST_F(StreamTest, AStreamThatNeverConnectsIsUnreachableNotBroken) {
  // Listened on, never served: the handshake, part of connecting, runs out of time.
  asio::io_context io;
  // Has to live until collect returns: once it is closed, the connect would be refused at once and
  // the time limit would not be tested.
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  // stream takes the limit as an argument, so the shared settings stay untouched.
  Collected c = collect(stream(url, "t", "/api/agent/run", run_payload(simple_run()), 300ms));
  EXPECT_TRUE(c.error.starts_with("连不上服务器：")) << c.error;
  EXPECT_TRUE(c.ended_after);
}

TEST_F(StreamTest, AStreamCutInTheMiddleRaisesKindAndText) {
  if (apitest::under_wine()) GTEST_SKIP() << apitest::WINE_CHUNKS;
  // The text after the cut must not arrive; it would show up as a second event.
  TestCP cp = TestCP::with_script(Json::array({Json::array({text("before"), Json{{"_cut", true}}, text("never")})}));
  std::string token = cp.register_account();
  Collected c = collect(run(cp.url(), token, simple_run()));
  // What was received before the cut is delivered first, and the error follows on the next call.
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0], text("before"));
  // Lacks the prefix for an unreachable server, because the stream had already begun. The brackets
  // give the kind of failure and then its text.
  EXPECT_TRUE(c.error.starts_with("连接中途断了，请检查网络后再试（ConnectionError: ")) << c.error;
  EXPECT_TRUE(c.ended_after);
  // The server's own record confirms that it broke the connection, where a client hanging up would
  // be noted as client_closed.
  EXPECT_EQ(cp.requests()[1]["stream"], "cut");
}

TEST_F(StreamTest, AStallLongerThanTheReadTimeoutRaisesATimeout) {
  if (apitest::under_wine()) GTEST_SKIP() << apitest::WINE_CHUNKS;
  // The pause of 60 s is far longer than the 300 ms limit, so finishing within 5 s can only be the
  // limit's doing.
  TestCP cp = TestCP::with_script(Json::array({Json::array({text("a"), Json{{"_stall_ms", 60000}}, text("b")})}));
  std::string token = cp.register_account();
  auto start = Clock::now();
  Collected c = collect(stream(cp.url(), token, "/api/agent/run", run_payload(simple_run()), 300ms));
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_EQ(c.events.size(), 1u);
  // The same limit in a JSON request is worded as an unreachable server; here an event had already
  // arrived, so the message speaks of the wait alone.
  EXPECT_EQ(c.error, "等了太久没有回应，请检查网络后再试（TimeoutError: no data received for 300 ms）");
  EXPECT_TRUE(c.ended_after);
}

TEST_F(StreamTest, PausesShorterThanTheReadTimeoutAreFine) {
  // The limit is per wait: three pauses of 250 ms each stay under a 400 ms limit
  // although the whole stream takes longer.
  Json turn = Json::array();
  // Adds up to 750 ms, well over the limit of 400 ms, while each single wait stays 150 ms below
  // it.
  for (int i = 0; i < 3; ++i) turn.push_back(Json{{"type", "text"}, {"text", std::to_string(i)}, {"delay_ms", 250}});
  TestCP cp = TestCP::with_script(Json::array({turn}));
  std::string token = cp.register_account();
  Collected c = collect(stream(cp.url(), token, "/api/agent/run", run_payload(simple_run()), 400ms));
  EXPECT_EQ(c.error, "");
  EXPECT_EQ(c.events.size(), 3u);
}

// The consumer stops in three ways; each time the test control plane must see the
// connection closed although its stream would stall for ever, and the reader thread
// must be gone.
enum class StopBy { CANCEL_SIGNAL, TIMER_RACE, DESTROY };

// Shared by the three tests below. The consumer takes one event, so that connection and reader
// thread surely exist, and then stops in the given way while the server stalls. An ASSERT or a
// skip in here leaves only this function, so the tests must do nothing after calling it.
void stop_consumer(StopBy how) {
  if (apitest::under_wine()) GTEST_SKIP() << apitest::WINE_CHUNKS;
  TestCP cp = TestCP::with_script(Json::array({Json::array({text("first"), Json{{"_stall", true}}})}));
  std::string token = cp.register_account();
  asio::io_context ctx;
  asio::cancellation_signal signal;
  std::vector<Json> got;
  bool aborted = false;
  // Kept in a named variable because the coroutine reads its captures through this lambda, which
  // must therefore outlive ctx.run().
  auto consumer = [&]() -> asio::awaitable<void> {
    EventStream s = run(cp.url(), token, simple_run());
    got.push_back(*co_await s.next());
    // Returning ends the coroutine and destroys s, so the destructor alone has to close the
    // connection.
    if (how == StopBy::DESTROY) co_return;   // the stream goes out of scope unfinished
    try {
      if (how == StopBy::TIMER_RACE) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
        // The operator waits for whichever side finishes first and cancels the other. The stall
        // never ends, so the timer wins after 100 ms and next() is the one cancelled.
        co_await (s.next() || t.async_wait(asio::use_awaitable));
        aborted = true;   // the timer won and the next() was cancelled
      } else {
        // Posted, not emitted on the spot, so that the coroutine is already waiting in next() when
        // the signal arrives.
        asio::post(ctx, [&] { signal.emit(asio::cancellation_type::terminal); });
        co_await s.next();
      }
    } catch (const boost::system::system_error& e) {
      // A cancelled next() must end as operation_aborted. It is not a ControlPlaneError, since
      // nothing went wrong with the server.
      aborted = e.code() == asio::error::operation_aborted;
    }
  };
  // Ties the signal to the whole coroutine, which passes the cancellation on to the operation it
  // is waiting in. The handler drops any exception; got and aborted carry the outcome.
  asio::co_spawn(ctx, consumer(), asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
  // Taken before the loop runs, so the 2 s checked below cover the connect, the first event, the
  // stop and the server noticing it.
  auto stopped = Clock::now();
  ctx.run();

  ASSERT_EQ(got.size(), 1u);
  if (how != StopBy::DESTROY) {
    EXPECT_TRUE(aborted);
  }
  // Waits up to 5 s for the server to see the close, which may come slightly after the client has
  // let go.
  Json reqs = cp.requests("?until_closed=1&timeout_ms=5000");
  EXPECT_EQ(reqs[1]["stream"], "client_closed");
  EXPECT_LT(Clock::now() - stopped, 2s);
  EXPECT_TRUE(wait_readers_idle(2s));
  // The wait above is needed first, because a reader thread may take a moment to end after its
  // stream is gone.
  EXPECT_EQ(live_readers(), 0u);
}

TEST_F(StreamTest, CancellingTheConsumerClosesTheConnection) { stop_consumer(StopBy::CANCEL_SIGNAL); }
TEST_F(StreamTest, LosingARaceClosesTheConnection) { stop_consumer(StopBy::TIMER_RACE); }
TEST_F(StreamTest, DestroyingTheStreamClosesTheConnection) { stop_consumer(StopBy::DESTROY); }

// A server that writes `events` events of about 1 KB as fast as the socket takes them,
// and notes how many it had written when the socket stopped taking more for a while.
struct FloodServer {
  // At a little over 1000 bytes an event this makes about 33 MB, far more than socket buffers
  // hold, so a reader that pauses must bring the writer to a halt.
  static constexpr int EVENTS = 32 * 1024;
  asio::io_context io;
  // The order of these members matters: the listener is built on io, and the port is read from the
  // listener.
  asio::ip::tcp::acceptor listener{io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  int port = listener.local_endpoint().port();
  std::thread thread;
  int written_at_stall = -1;  // -1: never stalled

  explicit FloodServer(std::function<void()> on_stall) {
    // Started in the constructor's body, when all members are set, including written_at_stall,
    // which is declared after the thread.
    thread = std::thread([this, on_stall = std::move(on_stall)] { serve(on_stall); });
  }
  // serve() ends only after a client has connected and hung up, so a test has to open a stream or
  // this join waits for ever.
  ~FloodServer() { thread.join(); }

  // Runs on the server's own thread and serves a single connection; on_stall is called from this
  // thread too.
  void serve(const std::function<void()>& on_stall) {
    asio::ip::tcp::socket s = listener.accept();
    std::string got;
    boost::system::error_code ec;
    // Reads up to the blank line that ends the request's headers; the request itself is of no
    // interest.
    asio::read_until(s, asio::dynamic_buffer(got), "\r\n\r\n", ec);
    // Gives no length, so the reply ends where the server shuts down its sending side.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(head), ec);
    std::string pad(1000, 'p');
    for (int i = 0; i < EVENTS && !ec; ++i) {
      std::string ev = "data: {\"n\": " + std::to_string(i) + ", \"pad\": \"" + pad + "\"}\n\n";
      bool written = false;
      // Asynchronous so that the wait can be timed. ev and written are used until the write has
      // completed, which the io.run() at the end of each round ensures.
      asio::async_write(s, asio::buffer(ev), [&](boost::system::error_code e, std::size_t) {
        written = true;
        ec = e;
      });
      // The first write the socket does not take within half a second is the stall.
      io.restart();
      // Waits up to 500 ms for a write until the first stall has been found. After that the wait
      // is 0, as later stalls are of no interest and would only slow the test.
      io.run_for(std::chrono::milliseconds(written_at_stall < 0 ? 500 : 0));
      if (!written && written_at_stall < 0) {
        written_at_stall = i;
        on_stall();
      }
      // A context that has run out of work stays stopped until restart(); without it, run() would
      // return at once and leave the write unfinished.
      io.restart();
      io.run();
    }
    // Wakes the consumer even if the socket took everything, so that the test fails on its check
    // of written_at_stall and does not sit waiting.
    if (written_at_stall < 0) on_stall();
    // End the reply, then wait for the reader to hang up: a socket closed with data
    // still unsent may lose it on some systems.
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    char sink[256];
    while (!ec) s.read_some(asio::buffer(sink), ec);
  }
};

TEST_F(StreamTest, AConsumerThatFallsBehindSlowsTheServerAndMissesNothing) {
  asio::io_context ctx;
  // Used as a signal more than as a clock: cancelling it wakes the consumer, and the 120 s only
  // bound the wait if no stall is ever reported.
  asio::steady_timer stalled(ctx, 120s);
  // Covers a stall reported before the consumer waits on the timer, since cancelling a timer
  // nobody waits on has no effect.
  bool stall_seen = false;
  FloodServer server([&] {
    // The callback comes from the server's thread, and neither the timer nor the flag may be
    // shared between threads. Posting moves both changes to the thread that runs ctx.
    asio::post(ctx, [&] {
      stall_seen = true;
      stalled.cancel();
    });
  });
  std::vector<int> order;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    EventStream s = stream("http://127.0.0.1:" + std::to_string(server.port), "t", "/api/agent/run", Json::object());
    // The request is only sent by the first next(), so one event has to be taken before the server
    // can start to flood.
    order.push_back((*co_await s.next())["n"].get<int>());
    // Takes nothing more until the server can write no more.
    if (!stall_seen) co_await stalled.async_wait(asio::as_tuple(asio::use_awaitable));
    while (std::optional<Json> ev = co_await s.next()) order.push_back((*ev)["n"].get<int>());
  }, asio::detached);
  ctx.run();
  // Socket buffers and the hand-over hold a few megabytes at most, not the whole flood.
  EXPECT_GE(server.written_at_stall, 0) << "the server never had to wait";
  // Three quarters are 24576 events. A client that read ahead without bound would let the server
  // pass this mark before any stall.
  EXPECT_LT(server.written_at_stall, FloodServer::EVENTS * 3 / 4);
  // An ASSERT, as the loop below indexes up to EVENTS and must not run past a shorter list.
  ASSERT_EQ(order.size(), static_cast<std::size_t>(FloodServer::EVENTS));
  for (int i = 0; i < FloodServer::EVENTS; ++i) ASSERT_EQ(order[i], i);
}

TEST_F(StreamTest, AStreamNeverIteratedSendsNothing) {
  TestCP cp;
  { EventStream s = run(cp.url(), "t", simple_run()); }
  // The stream was created and destroyed without a next(), so there must be neither a request nor
  // a reader thread.
  EXPECT_TRUE(cp.requests().empty());
  EXPECT_EQ(live_readers(), 0u);
}

TEST_F(StreamTest, ManyStreamsAtOnceKeepTheirOwnOrder) {
  // All eight turns are alike, so it makes no difference which run is given which turn.
  Json turns = Json::array();
  for (int t = 0; t < 8; ++t) {
    Json turn = Json::array();
    for (int i = 0; i < 50; ++i) turn.push_back(text(std::to_string(i)));
    turns.push_back(turn);
  }
  TestCP cp = TestCP::with_script(turns);
  std::string token = cp.register_account();
  // Sized beforehand, so each coroutine appends only to its own list and the outer vector never
  // moves.
  std::vector<std::vector<Json>> seen(8);
  on_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    int left = 8;
    // Set to a time that never comes, so it ends only by being cancelled and serves as the signal
    // that all streams are done.
    asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
    for (int t = 0; t < 8; ++t) {
      // t is copied because the loop changes it. The lambda itself is passed, not the awaitable it
      // returns, so co_spawn keeps the captures alive after this round of the loop.
      asio::co_spawn(ex, [&, t]() -> asio::awaitable<void> {
        EventStream s = run(cp.url(), token, simple_run());
        while (std::optional<Json> ev = co_await s.next()) seen[t].push_back(std::move(*ev));
        // Only the last stream to finish brings the count from 1 to 0 and wakes the outer
        // coroutine.
        if (--left == 0) all_done.cancel();
      }, asio::detached);
    }
    // Keeps left and all_done, which the eight coroutines refer to, alive until the last has
    // finished. as_tuple returns the cancellation as a value, where it would otherwise be thrown.
    co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  for (int t = 0; t < 8; ++t) {
    ASSERT_EQ(seen[t].size(), 50u);
    // Events of another stream mixed in, or a swapped pair, would break the run of numbers from 0
    // to 49.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[t][i]["text"], std::to_string(i));
  }
}

}  // namespace
}  // namespace orvantis::api
