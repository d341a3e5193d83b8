// orvantis-upstream: a scripted OpenAI-compatible chat-completions server, for the
// tests and benchmarks of orvantis-server. It listens on 127.0.0.1, answers each POST
// to ".../chat/completions" with the next scripted turn, streamed the way hosted
// providers stream (one "data: " chunk per piece, tool-call arguments in fragments,
// usage in a last chunk, "[DONE]"), and keeps a record of every request.
//
// A turn is one JSON object:
//   "text": ["Hel", "lo"]            text pieces, one chunk each
//   "tool_calls": [{"id", "name", "arguments": ["{\"pa", "th\": 1}"]}]
//                                     each call's first chunk carries id and name,
//                                     then one chunk per argument fragment
//   "usage": {"prompt_tokens": N, "completion_tokens": M}   sent in a last chunk
//   "finish_reason": "stop"          default "tool_calls" when there are calls
//   "delay_ms": N                    before every chunk
//   "status": 429, "body": {...}     answer this error instead of a stream
//   "error_chunk": "message"         an error object inside the stream, then the end
//   "cut": true                      close the connection after the pieces, without
//                                     finish or [DONE]
//   "stall": true                    after the pieces, send nothing until the client goes
//   "plain": true                    answer one JSON completion, not a stream
// Without --loop, a request past the last turn gets a 500 error.
//
// Test endpoints: GET /_test/requests (list of {path, headers, body, stream}),
// with ?until_closed=N&timeout_ms=T it first waits until N streams were closed by
// their client; POST /_test/script replaces the turns.
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <deque>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "common/json.h"
#include "common/text.h"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using orvantis::Json;
using std::chrono::milliseconds;

namespace {

// Plays scripted model turns to HTTP clients and logs what they sent. main fills a State from the
// command line, and the session coroutines of Server share it by reference on one thread, without
// locks. A completion request is logged, checked for key and body, and then takes a turn, which
// becomes an error reply, a single JSON completion, or a list of chunks that stream_chunks builds
// and write_turn sends. The end of a stream is written back into its log entry, and notify then
// wakes the requests parked in wait_closed.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

struct State {
  // Used up from the front, while script keeps the full list for looping.
  std::deque<Json> turns;
  Json script = Json::array();
  bool loop = false;
  std::size_t loop_next = 0;
  std::string key;              // when set, requests must carry "Bearer key"
  Json log = Json::array();
  std::size_t client_closed = 0;
  // Timers owned by running wait_closed frames, each registered just while its wait is pending.
  std::set<asio::steady_timer*> waiters;
  std::size_t served = 0;

  // Drains turns first and then, with loop set, cycles through script. With two turns, requests
  // get 0, 1 from the queue, then script[0 % 2], script[1 % 2], script[2 % 2] and so on. The
  // fallback is itself a turn with a status, so session sends it like a scripted error.
  Json next_turn() {
    if (!turns.empty()) {
      Json t = std::move(turns.front());
      turns.pop_front();
      return t;
    }
    if (loop && !script.empty()) return script[loop_next++ % script.size()];
    return Json{{"status", 500}, {"body", {{"error", {{"message", "scripted upstream: no turn left"}}}}}};
  }
  void notify() {
    for (auto* t : waiters) t->cancel();
  }
};

// Builds one event; the blank line at its end is what closes an event for the client. finish is
// null for the pieces and a reason in the closing chunk. The fixed id and created values keep the
// output equal from run to run.
std::string chunk_json(const std::string& model, const Json& delta, const Json& finish) {
  Json choice = {{"index", 0}, {"delta", delta}, {"finish_reason", finish}};
  Json c = {{"id", "chatcmpl-scripted"}, {"object", "chat.completion.chunk"}, {"created", 1700000000},
            {"model", model}, {"choices", Json::array({choice})}};
  return "data: " + orvantis::dump_compact(c) + "\n\n";
}

// Cannot clash with a real chunk, since those begin with "data: "; the same holds for the empty
// string that marks a cut.
const std::string STALL = "\x01";

// The chunks of a streamed turn, in order; an empty string marks a cut, STALL a
// silence until the client goes.
std::vector<std::string> stream_chunks(const Json& turn, const std::string& model) {
  std::vector<std::string> out;
  // The role comes first in every stream, so even a turn that cuts or stalls at once delivers one
  // chunk.
  out.push_back(chunk_json(model, {{"role", "assistant"}, {"content", ""}}, nullptr));
  if (auto t = turn.find("text"); t != turn.end())
    for (const Json& piece : *t) out.push_back(chunk_json(model, {{"content", piece}}, nullptr));
  bool calls = false;
  if (auto tc = turn.find("tool_calls"); tc != turn.end()) {
    for (std::size_t i = 0; i < tc->size(); ++i) {
      const Json& c = (*tc)[i];
      calls = true;
      // The opening chunk carries empty arguments and the fragments follow under the same index,
      // by which a client joins them. Arguments ["{\"pa", "th\": 1}"] make three chunks and join
      // to {"path": 1}. A call without an id at index 0 gets "call_0".
      Json first = {{"index", i}, {"id", c.value("id", "call_" + std::to_string(i))}, {"type", "function"},
                    {"function", {{"name", c.value("name", "")}, {"arguments", ""}}}};
      out.push_back(chunk_json(model, {{"tool_calls", Json::array({first})}}, nullptr));
      for (const Json& frag : c.value("arguments", Json::array()))
        out.push_back(chunk_json(model, {{"tool_calls", Json::array({Json{{"index", i}, {"function", {{"arguments", frag}}}}})}},
                                 nullptr));
    }
  }
  // The first of cut, stall and error_chunk that is set decides the ending. Each returns early,
  // which keeps the finish chunk, the usage and [DONE] out of the stream.
  if (turn.value("cut", false)) {
    out.push_back("");
    return out;
  }
  if (turn.value("stall", false)) {
    out.push_back(STALL);
    return out;
  }
  if (auto e = turn.find("error_chunk"); e != turn.end()) {
    // No marker follows the error, so write_turn still ends the reply properly and the outcome is
    // "sent".
    out.push_back("data: " + orvantis::dump_compact(Json{{"error", {{"message", *e}, {"type", "server_error"}}}}) + "\n\n");
    return out;
  }
  // A scripted finish_reason wins over the default derived from the calls.
  out.push_back(chunk_json(model, Json::object(), turn.value("finish_reason", calls ? "tool_calls" : "stop")));
  if (auto u = turn.find("usage"); u != turn.end()) {
    Json usage = *u;
    // Computed here whatever the script says: 10 prompt and 5 completion tokens give 15.
    usage["total_tokens"] = usage.value("prompt_tokens", 0) + usage.value("completion_tokens", 0);
    // The usage chunk has an empty choices array, so a client must not expect choices[0] in every
    // chunk.
    Json c = {{"id", "chatcmpl-scripted"}, {"object", "chat.completion.chunk"}, {"created", 1700000000},
              {"model", model}, {"choices", Json::array()}, {"usage", usage}};
    out.push_back("data: " + orvantis::dump_compact(c) + "\n\n");
  }
  out.push_back("data: [DONE]\n\n");
  return out;
}

Json plain_completion(const Json& turn, const std::string& model) {
  std::string text;
  // Joins the pieces that stream_chunks would send separately. They must be strings, as get throws
  // on another type.
  for (const Json& piece : turn.value("text", Json::array())) text += piece.get<std::string>();
  Json message = {{"role", "assistant"}, {"content", text}};
  Json calls = Json::array();
  std::size_t i = 0;
  for (const Json& c : turn.value("tool_calls", Json::array())) {
    std::string args;
    for (const Json& f : c.value("arguments", Json::array())) args += f.get<std::string>();
    // The default is evaluated for every call, so i counts calls that bring their own id too: a
    // second call without one gets "call_1", the same as when streamed.
    calls.push_back({{"id", c.value("id", "call_" + std::to_string(i++))}, {"type", "function"},
                     {"function", {{"name", c.value("name", "")}, {"arguments", args}}}});
  }
  if (!calls.empty()) message["tool_calls"] = calls;
  Json out = {{"id", "chatcmpl-scripted"}, {"object", "chat.completion"}, {"created", 1700000000}, {"model", model},
              {"choices", Json::array({Json{{"index", 0}, {"message", message}, {"finish_reason", calls.empty() ? "stop" : "tool_calls"}}})}};
  if (turn.contains("usage")) out["usage"] = turn["usage"];
  return out;
}

asio::awaitable<void> sleep_ms(long long ms) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(milliseconds(ms));
  // A cancelled wait returns here instead of throwing.
  co_await t.async_wait(use_nothrow);
}

// Drops what the client sends and returns at the first read error, which includes an orderly
// close. Returning normally matters: it counts as success for the || in session, and that is what
// cancels write_turn, even in an endless stall.
template <class Stream>
asio::awaitable<void> watch_peer(Stream& s) {
  char sink[512];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), use_nothrow);
    if (ec) co_return;
  }
}

// Works on a context and a State owned by main. ctx must be declared before acceptor, whose
// initializer uses it, and main has to bind the acceptor before accept_loop starts.
struct Server {
  asio::io_context& ctx;
  State& st;
  tcp::acceptor acceptor{ctx};

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
      if (ec) co_return;
      boost::system::error_code ignored;
      // Lets each small chunk leave at once, so delay_ms shows in the arrival times.
      socket.set_option(tcp::no_delay(true), ignored);
      // The session takes the stream by value: it runs detached, owns the connection and closes it
      // when its frame ends.
      asio::co_spawn(ctx, session(beast::tcp_stream(std::move(socket))), asio::detached);
    }
  }

  // True means the connection can carry another request; on false, from a failed write or keep
  // being false, the caller leaves. The body is held by reference, which works with temporaries
  // because callers await the call in the same expression.
  asio::awaitable<bool> reply(beast::tcp_stream& s, unsigned version, bool keep, int status, const std::string& body) {
    http::response<http::string_body> res{static_cast<http::status>(status), version};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(keep);
    res.body() = body;
    // Sets the length from the body, so it has to come after the body is filled.
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(s, res, use_nothrow);
    co_return !ec && keep;
  }

  asio::awaitable<void> wait_closed(std::size_t count, long long timeout) {
    auto deadline = std::chrono::steady_clock::now() + milliseconds(timeout);
    asio::steady_timer t(ctx);
    // Every ended stream wakes this loop, not just those the client closed, so the count is
    // compared again. The deadline is fixed once, so repeated wake-ups do not lengthen the wait.
    while (st.client_closed < count && std::chrono::steady_clock::now() < deadline) {
      t.expires_at(deadline);
      st.waiters.insert(&t);
      co_await t.async_wait(use_nothrow);
      st.waiters.erase(&t);
    }
  }

  asio::awaitable<void> write_turn(beast::tcp_stream& s, const std::vector<std::string>& chunks, long long delay,
                                   bool& finished, bool& cut) {
    // The delay precedes the markers as well: with delay_ms 50, a stall starts and a cut happens
    // 50 ms after the last piece.
    for (const std::string& c : chunks) {
      if (delay > 0) co_await sleep_ms(delay);
      if (c == STALL) {
        asio::steady_timer t(co_await asio::this_coro::executor);
        // This timer does not run out by itself; the wait ends when watch_peer sees the client go
        // and the race cancels it. finished stays false, which gives "client_closed".
        t.expires_at(asio::steady_timer::time_point::max());
        co_await t.async_wait(use_nothrow);
        co_return;
      }
      if (c.empty()) {
        // The client gets neither the last chunk nor a clean end, so it sees a truncated reply.
        // The flag tells this apart from a close by the client, as closing the socket ends
        // watch_peer's read too.
        cut = true;
        boost::system::error_code ignored;
        s.socket().shutdown(tcp::socket::shutdown_both, ignored);
        s.socket().close(ignored);
        co_return;
      }
      auto [ec, n] = co_await asio::async_write(s, http::make_chunk(asio::buffer(c)), use_nothrow);
      if (ec) co_return;
    }
    auto [ec, n] = co_await asio::async_write(s, http::make_chunk_last(), use_nothrow);
    // Stays false after a failed write, here or in the loop, and the stream then counts as closed
    // by the client.
    finished = !ec;
  }

  asio::awaitable<void> session(beast::tcp_stream s) {
    // Kept outside the loop because one read may already take in the start of the next request.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 256 MiB, where Beast's default for a request is 1 MB, too small for long conversations
      // with embedded content.
      parser.body_limit(256u << 20);
      auto [ec, n] = co_await http::async_read(s, buffer, parser, use_nothrow);
      if (ec) co_return;
      auto req = parser.release();
      std::string target(req.target());
      std::string path = target.substr(0, target.find('?'));
      std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
      if (path == "/_test/requests") {
        std::size_t want = 0;
        long long timeout = 5000;
        for (const std::string& kv : orvantis::text::split(query, '&')) {
          // 13 and 11 are the lengths of the two prefixes: "until_closed=2&timeout_ms=300" gives
          // want 2 and timeout 300. Without until_closed, want stays 0 and the answer comes at
          // once.
          if (kv.starts_with("until_closed=")) want = std::stoul(kv.substr(13));
          if (kv.starts_with("timeout_ms=")) timeout = std::stoll(kv.substr(11));
        }
        if (want) co_await wait_closed(want, timeout);
        // Built after the wait, so it holds the outcomes that the caller waited for.
        Json out = {{"requests", st.log}, {"client_closed", st.client_closed}};
        if (!co_await reply(s, req.version(), req.keep_alive(), 200, orvantis::dump_line(out))) co_return;
        continue;
      }
      if (path == "/_test/script" && req.method() == http::verb::post) {
        std::optional<Json> script = orvantis::parse_json(req.body());
        // A bad script is refused before anything changes, so the current turns stay in force.
        if (!script || !script->is_array()) {
          if (!co_await reply(s, req.version(), req.keep_alive(), 422, R"({"error":"not an array"})")) co_return;
          continue;
        }
        // Drops the turns still waiting from the old script; the log and the count of closed
        // streams carry on.
        st.turns.assign(script->begin(), script->end());
        st.script = *script;
        if (!co_await reply(s, req.version(), req.keep_alive(), 200, R"({"ok":true})")) co_return;
        continue;
      }
      // Only the end of the path counts, so "/v1/chat/completions" matches under any prefix.
      // Requests refused here are not logged and use no turn.
      if (!path.ends_with("/chat/completions") || req.method() != http::verb::post) {
        if (!co_await reply(s, req.version(), req.keep_alive(), 404, R"({"error":{"message":"not found"}})")) co_return;
        continue;
      }
      Json headers = Json::object();
      for (const auto& f : req) headers[orvantis::text::to_lower_ascii(f.name_string())] = std::string(f.value());
      std::optional<Json> body = orvantis::parse_json(req.body());
      // Logged before the checks below, so a request refused with 401 or 400 is on record as well.
      // A body that does not parse is kept as its raw text.
      st.log.push_back(Json{{"path", path}, {"headers", headers}, {"body", body ? *body : Json(req.body())}});
      // An index rather than a reference: other sessions append to the log while this one streams,
      // and growth may move the entries. It stays valid because entries are not removed.
      std::size_t record = st.log.size() - 1;
      ++st.served;
      if (!st.key.empty()) {
        auto auth = req.find(http::field::authorization);
        // The whole value must match, including the case of "Bearer". A refusal comes before
        // next_turn, so it does not use up a scripted turn; the same goes for the body check
        // below.
        if (auth == req.end() || auth->value() != "Bearer " + st.key) {
          if (!co_await reply(s, req.version(), false, 401,
                              R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":"invalid_api_key"}})"))
            co_return;
          co_return;
        }
      }
      if (!body || !body->is_object()) {
        co_await reply(s, req.version(), false, 400, R"({"error":{"message":"body is not JSON"}})");
        co_return;
      }
      std::string model = body->value("model", "");
      Json turn = st.next_turn();
      if (turn.contains("status")) {
        // A string body is sent as it is, which allows replies that are not JSON; another value is
        // serialized, and without a body the reply is empty.
        std::string b = turn.contains("body") ? (turn["body"].is_string() ? turn["body"].get<std::string>()
                                                                          : orvantis::dump_compact(turn["body"]))
                                              : "";
        co_await reply(s, req.version(), false, turn["status"].get<int>(), b);
        co_return;
      }
      // The request has a say too: unless it has "stream": true, it gets one JSON completion even
      // for a turn scripted to stall or cut.
      if (turn.value("plain", false) || !body->value("stream", false)) {
        co_await reply(s, req.version(), false, 200, orvantis::dump_compact(plain_completion(turn, model)));
        co_return;
      }
      http::response<http::empty_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "text/event-stream");
      res.keep_alive(false);
      res.chunked(true);
      http::response_serializer<http::empty_body> sr{res};
      // The header goes out alone, so the client has its 200 before the first delay.
      auto [hec, hn] = co_await http::async_write_header(s, sr, use_nothrow);
      if (hec) co_return;
      bool finished = false, cut = false;
      // The chunk list is a temporary that write_turn holds by reference; it lives until this
      // whole expression is done, so the call must stay inside the co_await. Whichever side
      // returns first cancels the other.
      co_await (write_turn(s, stream_chunks(turn, model), turn.value("delay_ms", 0LL), finished, cut) || watch_peer(s));
      std::string outcome = finished ? "sent" : cut ? "cut" : "client_closed";
      // Set on streamed turns alone, so an entry without "stream" was answered in one piece, was
      // refused, or has not ended yet.
      st.log[record]["stream"] = outcome;
      if (outcome == "client_closed") ++st.client_closed;
      // Comes after the log and the count are updated, so a woken wait_closed sees both.
      st.notify();
      co_return;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Declared before ctx and so destroyed after it, since session frames held by ctx refer to this
  // state.
  State st;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves the loop's own i, so the value is not read as an option: for "--port 8080" at 1, i
    // becomes 2 and the loop goes on at 3. A missing value ends the process with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      port = std::stoi(value());
    } else if (a == "--script") {
      std::ifstream in(value());
      std::stringstream ss;
      ss << in.rdbuf();
      std::optional<Json> j = orvantis::parse_json(ss.str());
      // A file that cannot be opened leaves empty text and ends up in this same check.
      if (!j || !j->is_array()) {
        std::cerr << "--script: the file must hold a JSON array of turns\n";
        return 2;
      }
      st.script = *j;
      st.turns.assign(j->begin(), j->end());
    } else if (a == "--loop") {
      st.loop = true;
    } else if (a == "--key") {
      st.key = value();
    } else if (a == "--die-with-parent") {
#if defined(__linux__)
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    } else {
      std::cout << "usage: orvantis-upstream [--port N] [--script FILE] [--loop] [--key KEY] [--die-with-parent]\n"
                   "A scripted OpenAI-compatible chat-completions server for tests (see the top of its source).\n";
      // Asking for help is a success; an unknown option prints the same text but exits with 2.
      return a == "--help" ? 0 : 2;
    }
  }
  asio::io_context ctx(1);
  Server server{ctx, st};
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  server.acceptor.open(ep.protocol());
  server.acceptor.set_option(asio::socket_base::reuse_address(true));
  server.acceptor.bind(ep);
  server.acceptor.listen(asio::socket_base::max_listen_connections);
  // Printed once the socket is listening, with the real port when 0 was asked for. A parent can
  // read the line and connect right away, and endl flushes it even into a pipe.
  std::cout << "listening on http://127.0.0.1:" << server.acceptor.local_endpoint().port() << std::endl;
  // Only queued here; the loop starts to accept inside ctx.run().
  asio::co_spawn(ctx, server.accept_loop(), asio::detached);
  asio::signal_set signals(ctx, SIGINT, SIGTERM);
  // stop() makes run() return without waiting for open streams, and the process then exits with 0.
  signals.async_wait([&](auto, int) { ctx.stop(); });
  ctx.run();
  return 0;
}
