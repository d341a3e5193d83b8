// The wire side of the test control plane. Each connection reads requests in order
// (keep-alive) and hands them to the Plane. A run request that gets a turn is answered
// with a chunked event stream and the connection closes after it. While a turn is
// written, a second coroutine reads the socket: a client that goes away is noticed
// at once, even in the middle of a stall, and recorded as "client_closed" — this is how
// tests see that a stopped consumer really closed its connection.
#include "testkit/testcp/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <optional>
#include <set>

#include "common/text.h"

namespace orvantis::testcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

namespace {

// Accepts loopback connections, turns each parsed request into the Plane's plain structs and
// writes back what the Plane returns. Control runs from listen to accept_loop to one session per
// connection; session leaves its request loop for stream_turn, which races write_steps against
// watch_peer and reports how the race ended. That report also wakes wait_closed, which parks a
// request on a timer registered in waiters. Nothing here takes a lock, so all of it must stay on
// the one thread that runs ctx, and Impl must outlive the coroutines, which use it through this.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// "/_test/requests?until_closed=2" gives path "/_test/requests" and query "until_closed=2".
// Without a "?", q is npos and the whole target becomes the path. Neither part is percent-decoded.
HttpIn to_in(const http::request<http::string_body>& req) {
  HttpIn in;
  in.method = std::string(req.method_string());
  std::string_view target = req.target();
  std::size_t q = target.find('?');
  in.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) in.query = std::string(target.substr(q + 1));
  for (const auto& field : req) {
    std::string name = text::to_lower_ascii(field.name_string());
    bool merged = false;
    // A repeated header is folded into one entry, "a" and "b" becoming "a, b", so names in
    // in.headers are unique.
    for (auto& [k, v] : in.headers)
      if (k == name) {
        v += ", " + std::string(field.value());
        merged = true;
      }
    if (!merged) in.headers.emplace_back(name, std::string(field.value()));
  }
  in.body = req.body();
  return in;
}

asio::awaitable<void> sleep_for(milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  // The maximum stands for "no end". It needs its own branch because converting it to a finer
  // clock tick for expires_after would overflow.
  if (d == milliseconds::max())
    t.expires_at(asio::steady_timer::time_point::max());
  else
    t.expires_after(d);
  // This wait throws when cancelled, which unwinds write_steps at once instead of letting it go on
  // to its next step.
  co_await t.async_wait(asio::use_awaitable);
}

// A missing, non-numeric or negative value becomes 0, which write_steps takes as "no wait"; a
// fraction is cut, so 1.9 gives 1.
long long number_of(const Json& step, const char* key) {
  auto it = step.find(key);
  if (it == step.end() || !it->is_number()) return 0;
  return std::max<long long>(0, it->get<long long>());
}

bool flag(const Json& step, const char* key) {
  auto it = step.find(key);
  return it != step.end() && it->is_boolean() && it->get<bool>();
}

bool is_done(const Json& event) {
  auto it = event.find("type");
  return it != event.end() && it->is_string() && it->get_ref<const std::string&>() == "done";
}

}  // namespace

struct Server::Impl {
  asio::io_context& ctx;
  Plane& plane;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ctx};
  // Points at timers that live in wait_closed's coroutine frames, so each must be erased before
  // its frame ends.
  std::set<asio::steady_timer*> waiters;   // GET /_test/requests?until_closed=N

  Impl(asio::io_context& c, Plane& p) : ctx(c), plane(p) {
    const Options& o = plane.options();
    if (o.tls_cert.empty()) return;
    tls.emplace(ssl::context::tls_server);
    tls->use_certificate_chain_file(o.tls_cert);
    tls->use_private_key_file(o.tls_key, ssl::context::pem);
  }

  // cancel() queues the completions rather than running them here, so the set does not change
  // while it is walked.
  void notify() {
    for (asio::steady_timer* t : waiters) t->cancel();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
      if (ec) {
        // Accepting ends when the acceptor has been closed; another error costs one connection
        // attempt and the loop goes on.
        if (!acceptor.is_open()) co_return;
        continue;
      }
      boost::system::error_code ignored;
      // Without this, small event chunks could be held back and merged, which would distort the
      // scripted timing.
      socket.set_option(tcp::no_delay(true), ignored);
      if (tls)
        asio::co_spawn(ctx, serve_tls(std::move(socket)), asio::detached);
      else
        asio::co_spawn(ctx, serve_plain(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve_plain(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    co_await session(stream);
    // After a scripted cut the socket is already closed and this shutdown fails, hence the ignored
    // error.
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    // Bounds the handshake alone: session sets its own expiry before the first read.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_nothrow);
    if (ec) co_return;   // e.g. a client that does not trust our certificate
    co_await session(stream);
  }

  asio::awaitable<void> wait_closed(long long count, long long timeout) {
    auto deadline = std::chrono::steady_clock::now() + milliseconds(timeout);
    asio::steady_timer t(ctx);
    // notify wakes this for every ended stream, also "sent" and "cut" ones, so the count is
    // checked again. With count 2 and one closed stream it sleeps again, towards the same
    // deadline. On timeout it simply returns and the request is answered with what there is.
    while (static_cast<long long>(plane.client_closed()) < count && std::chrono::steady_clock::now() < deadline) {
      t.expires_at(deadline);
      waiters.insert(&t);
      co_await t.async_wait(use_nothrow);
      waiters.erase(&t);
    }
  }

  template <class Stream>
  asio::awaitable<void> session(Stream& stream) {
    // Lives across requests because a read may take in bytes of the next one; the parser serves a
    // single message and is made anew.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(256u * 1024 * 1024);
      beast::get_lowest_layer(stream).expires_after(std::chrono::minutes(10));
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_nothrow);
      if (ec) co_return;
      // Lifts the ten-minute limit before any streaming. Otherwise watch_peer's pending read would
      // time out during a long stall and the turn would be recorded as "client_closed".
      beast::get_lowest_layer(stream).expires_never();
      http::request<http::string_body> req = parser.release();
      HttpIn in = to_in(req);

      // The wait comes before handle, so the answer reflects the streams that ended meanwhile.
      if (in.method == "GET" && in.path == "/_test/requests")
        if (std::optional<long long> n_closed = until_closed(in))
          co_await wait_closed(*n_closed, timeout_ms(in).value_or(5000));

      Plane::Outcome out = plane.handle(in);
      if (out.turn) {
        co_await stream_turn(stream, std::move(*out.turn), req.version());
        co_return;
      }
      // Reaching this point relies on handle having filled reply whenever it gives no turn.
      http::response<http::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(out.reply->status));
      res.set(http::field::content_type, out.reply->content_type);
      res.keep_alive(req.keep_alive());
      res.body() = std::move(out.reply->body);
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, use_nothrow);
      if (wec || !req.keep_alive()) co_return;
    }
  }

  // Reads until the client closes its side; anything it sends meanwhile is dropped.
  template <class Stream>
  asio::awaitable<void> watch_peer(Stream& stream) {
    char sink[1024];
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_nothrow);
      // Returns normally on an error on purpose: the || in stream_turn cancels the writer when one
      // side succeeds, and a throw would leave a stalled writer waiting.
      if (ec) co_return;
    }
  }

  // Plays the steps in order; within one step the waits come first, then a cut, then the payload.
  // {"delay_ms": 20, "type": "text"} sleeps 20 ms and sends {"type": "text"}. The results go into
  // the caller's variables, so they survive when this coroutine is cancelled.
  template <class Stream>
  asio::awaitable<void> write_steps(Stream& stream, const Turn& turn, std::size_t& sent, bool& cut, bool& finished) {
    for (const Json& step : turn.steps) {
      if (long long d = number_of(step, "delay_ms")) co_await sleep_for(milliseconds(d));
      if (long long d = number_of(step, "_stall_ms")) co_await sleep_for(milliseconds(d));
      if (flag(step, "_stall")) co_await sleep_for(milliseconds::max());
      if (flag(step, "_cut")) {
        // Closing the socket also ends watch_peer's read; the flag is what makes the outcome "cut"
        // rather than "client_closed".
        cut = true;
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream).socket().close(ignored);
        co_return;
      }
      std::string chunk;
      // Raw text goes out without "data: " framing and is not counted in sent.
      if (auto raw = step.find("_raw"); raw != step.end()) {
        chunk = raw->is_string() ? raw->get<std::string>() : dump_line(*raw);
      } else if (!step.contains("_stall_ms") && !step.contains("_stall")) {
        Json event = step;
        event.erase("delay_ms");
        // The charge precedes the write because the new balance travels in this very event. A
        // missing credits_spent charges 0, and a credits_left other than "$balance" is sent as
        // scripted.
        if (is_done(event)) {
          Json left = plane.charge(turn.email, event.contains("credits_spent") ? event["credits_spent"] : Json(0));
          if (event.contains("credits_left") && event["credits_left"] == "$balance") event["credits_left"] = left;
        }
        if (plane.options().stamp)
          event["t_ns"] = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch()).count();
        chunk = "data: " + dump_line(event) + "\n\n";
        // Counted before the write, so the total can include an event whose write then failed.
        ++sent;
      }
      if (chunk.empty()) continue;   // an empty chunk would end the reply
      auto [ec, n] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(chunk)), use_nothrow);
      if (ec) co_return;
    }
    auto [ec, n] = co_await asio::async_write(stream, http::make_chunk_last(), use_nothrow);
    finished = !ec;
  }

  template <class Stream>
  asio::awaitable<void> stream_turn(Stream& stream, Turn turn, unsigned version) {
    http::response<http::empty_body> res{http::status::ok, version};
    res.set(http::field::content_type, "text/event-stream; charset=utf-8");
    res.set(http::field::cache_control, "no-cache");
    res.keep_alive(false);
    res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    std::size_t sent = 0;
    bool cut = false, finished = false;
    // Sends the header by itself, so the client sees the status before the first step's delay.
    auto [ec, n] = co_await http::async_write_header(stream, sr, use_nothrow);
    if (!ec) co_await (write_steps(stream, turn, sent, cut, finished) || watch_peer(stream));
    // A failed header or chunk write leaves both flags false and counts as "client_closed". The
    // Plane is told before notify, so woken waiters read the new count.
    plane.stream_ended(turn.record, cut ? "cut" : finished ? "sent" : "client_closed", sent);
    notify();
  }
};

Server::Server(asio::io_context& ctx, Plane& plane) : impl_(std::make_unique<Impl>(ctx, plane)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
Server::~Server() = default;

int Server::listen(int port) {
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  // The kernel queues connections from listen() on, so clients may connect as soon as the port is
  // returned, even before ctx runs this loop.
  asio::co_spawn(impl_->ctx, impl_->accept_loop(), asio::detached);
  return impl_->acceptor.local_endpoint().port();
}

}  // namespace orvantis::testcp
