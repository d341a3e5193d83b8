/*
 * Accepts connections, reads requests and sends back what Service answers. Each connection is a
 * coroutine that loops in session: ordinary calls run on the pool and are answered by write_json,
 * while a POST to the agent path goes to agent_run and is the connection's last request. There a
 * separate thread produces events into a Channel through a shared Mailbox, and pump writes them
 * out while watch_peer looks for a hang-up. The set of running mailboxes, guarded by turns_mutex,
 * lets shutdown reach turns whose connection has already gone.
 */
#include "server/http/front.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "common/io.h"
#include "common/log.h"
#include "common/text.h"
#include "server/refusal.h"

namespace orvantis::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, so the code must be looked at after every co_await that uses it.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// An item from a turn's thread: an event, or the end (null).
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Json)>;

// What a turn's thread shares with its connection. The connection empties `channel`
// before it goes, so a thread that runs on never touches it afterwards.
struct Mailbox {
  // Lives in the shared Mailbox, not in the coroutine, so the turn's thread can still consult it
  // after the connection has ended.
  upstream::Stopper stopper;
  std::mutex mutex;
  Channel* channel = nullptr;
  void send(Json item) {
    std::lock_guard lock(mutex);
    if (channel) channel->try_send(boost::system::error_code(), std::move(item));
  }
  // Takes the same mutex as send, so once this returns no try_send is in progress and later sends
  // do nothing. Only then may the Channel be destroyed.
  void detach() {
    std::lock_guard lock(mutex);
    channel = nullptr;
  }
};

// The scheme matches in either case but needs its space: "bearer abc" gives "abc", while "Basic
// abc" or a missing header gives an empty string.
std::string bearer_of(const http::request<http::string_body>& req) {
  auto it = req.find(http::field::authorization);
  if (it == req.end()) return "";
  std::string_view v = it->value();
  if (v.size() < 7 || text::to_lower_ascii(v.substr(0, 7)) != "bearer ") return "";
  return std::string(text::trim_view(v.substr(7)));
}

}  // namespace

// Holds ctx, cfg and service by reference, so all three must outlive it. ctx has to stay declared
// before acceptor, whose initialiser uses it.
struct Front::Impl {
  asio::io_context& ctx;
  const Config& cfg;
  Service& service;
  asio::thread_pool pool;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ctx};

  // Turns whose threads still run, for an orderly shutdown.
  std::mutex turns_mutex;
  std::condition_variable turns_idle;
  std::set<std::shared_ptr<Mailbox>> turns;

  Impl(asio::io_context& c, const Config& conf, Service& s)
      : ctx(c), cfg(conf), service(s), pool(static_cast<std::size_t>(conf.workers)) {
    if (cfg.tls_cert.empty()) return;
    tls.emplace(ssl::context::tls_server);
    // With these versions switched off, TLS 1.2 is the oldest a client can negotiate.
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    tls->use_certificate_chain_file(cfg.tls_cert, ec);
    if (ec) throw ConfigError("读不到 TLS 证书 " + cfg.tls_cert + "：" + ec.message());
    tls->use_private_key_file(cfg.tls_key, ssl::context::pem, ec);
    if (ec) throw ConfigError("读不到 TLS 私钥 " + cfg.tls_key + "：" + ec.message());
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
      if (ec) {
        // A closed acceptor, as after shutdown, ends the loop; another error costs only that one
        // accept.
        if (!acceptor.is_open()) co_return;
        continue;
      }
      boost::system::error_code ignored;
      // Events are small writes; without this the system could hold one back to join it with the
      // next.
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
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(cfg.request_timeout_s));
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_nothrow);
    if (ec) co_return;
    co_await session(stream);
    // Gives the closing handshake a deadline of its own. A streamed turn leaves the connection
    // with none, and a peer that never answers would otherwise hold the coroutine open.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    co_await stream.async_shutdown(use_nothrow);
  }

  template <class Stream>
  asio::awaitable<bool> write_json(Stream& stream, unsigned version, bool keep_alive, const Reply& reply) {
    http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(keep_alive);
    res.body() = dump_line(reply.body);
    res.prepare_payload();
    // session removes the deadline while a call is being handled, so it is set anew for the write.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(cfg.request_timeout_s));
    auto [ec, n] = co_await http::async_write(stream, res, use_nothrow);
    co_return !ec;
  }

  template <class Stream>
  asio::awaitable<void> session(Stream& stream) {
    // Kept across requests, since a read may already have taken in the first bytes of the next
    // one. The parser, in contrast, is new each time round because release() empties it.
    beast::flat_buffer buffer;
    std::string address;
    {
      boost::system::error_code ec;
      auto ep = beast::get_lowest_layer(stream).socket().remote_endpoint(ec);
      if (!ec) address = ep.address().to_string();
    }
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(16 * 1024);
      parser.body_limit(cfg.body_limit);
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(cfg.request_timeout_s));
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_nothrow);
      if (ec == http::error::body_limit) {
        // The rest of the body is still unread, so the connection cannot be reused and is closed
        // after the reply. The shift turns bytes into whole megabytes: 16777216 >> 20 is 16.
        Reply too_big{413, Json{{"detail", "请求太大了（上限 " + std::to_string(cfg.body_limit >> 20) + " MB），请开一个新对话"}}};
        co_await write_json(stream, 11, false, too_big);
        co_return;
      }
      if (ec) co_return;
      // The read deadline would otherwise still be running during a long call or a streamed turn
      // and cut it off.
      beast::get_lowest_layer(stream).expires_never();
      auto started = std::chrono::steady_clock::now();
      http::request<http::string_body> req = parser.release();
      Call call{std::string(req.method_string()), std::string(req.target()), std::move(req.body()), bearer_of(req), address};
      // Dropped before routing and logging: "/api/x?a=1" is matched and logged as "/api/x".
      if (std::size_t q = call.path.find('?'); q != std::string::npos) call.path.resize(q);

      int status = 0;
      if (call.path == "/api/agent/run" && call.method == "POST") {
        status = co_await agent_run(stream, req.version(), call);
        note(call, status, started);
        co_return;   // the stream's end closes the connection
      }
      // Captures `call` by reference, which holds because the coroutine, and `call` with it, stays
      // suspended until the pool has finished.
      auto handle = [this, &call] { return service.handle(call); };
      Reply reply = co_await io::run_blocking(pool, std::move(handle));
      status = reply.status;
      note(call, status, started);
      if (!co_await write_json(stream, req.version(), req.keep_alive(), reply) || !req.keep_alive()) co_return;
    }
  }

  void note(const Call& call, int status, std::chrono::steady_clock::time_point started) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    log::print(call.method + " " + text::first_chars(call.path, 200) + " " + std::to_string(status) + " " +
               std::to_string(ms) + "ms");
  }

  // Reads until the client closes its side; anything it sends meanwhile is dropped.
  template <class Stream>
  asio::awaitable<void> watch_peer(Stream& stream) {
    char sink[512];
    for (;;) {
      // End of stream counts as gone, so a client that closes only its sending side also ends its
      // turn. Cancellation by a finished pump arrives here as an error too.
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_nothrow);
      if (ec) co_return;
    }
  }

  template <class Stream>
  asio::awaitable<bool> pump(Stream& stream, Channel& channel) {
    for (;;) {
      auto [ec, item] = co_await channel.async_receive(use_nothrow);
      if (ec) co_return false;
      // The null sent last by the turn's thread; leaving the loop here leads to the final empty
      // chunk, which tells the client the stream is complete.
      if (item.is_null()) break;
      std::string chunk = "data: " + dump_line(item) + "\n\n";
      auto [wec, n] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(chunk)), use_nothrow);
      if (wec) co_return false;
    }
    auto [ec, n] = co_await asio::async_write(stream, http::make_chunk_last(), use_nothrow);
    co_return !ec;
  }

  // Returns the status for the log (200 once the stream started).
  template <class Stream>
  asio::awaitable<int> agent_run(Stream& stream, unsigned version, const Call& call) {
    std::optional<Turn> turn;
    // Filled in by the handlers and sent after them, because co_await is not allowed inside a
    // catch block.
    Reply refused;
    try {
      auto prepare = [this, &call] { return service.prepare(call); };
      turn = co_await io::run_blocking(pool, std::move(prepare));
    } catch (const Refusal& r) {
      refused = Reply{r.status(), Json{{"detail", r.message()}}};
    } catch (const storage::StorageError& e) {
      log::print_err("storage: " + e.message());
      refused = Reply{503, Json{{"detail", "服务器暂时无法处理请求（数据库出错），请稍后再试"}}};
    }
    if (!turn) {
      co_await write_json(stream, version, false, refused);
      co_return refused.status;
    }

    // From here on the status is fixed at 200, so a later failure can reach the client only as an
    // event of type "error".
    http::response<http::empty_body> res{http::status::ok, version};
    res.set(http::field::content_type, "text/event-stream; charset=utf-8");
    res.set(http::field::cache_control, "no-cache");
    res.set("X-Accel-Buffering", "no");   // reverse proxies: pass each event on at once
    res.keep_alive(false);
    res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    auto [ec, n] = co_await http::async_write_header(stream, sr, use_nothrow);
    if (ec) co_return 200;

    // Without a practical bound, so try_send does not drop events when the client reads slowly;
    // they wait in memory instead.
    Channel channel(ctx, std::numeric_limits<std::size_t>::max());
    auto box = std::make_shared<Mailbox>();
    box->channel = &channel;
    {
      std::lock_guard lock(turns_mutex);
      // Must come before the thread starts. A quick turn could otherwise erase its box first, and
      // the late insert would leave an entry nobody removes, making shutdown wait for it.
      turns.insert(box);
    }
    std::thread([this, box, t = std::move(*turn)] {
      try {
        service.run(t, [&](const Json& ev) { box->send(ev); }, box->stopper);
      } catch (const std::exception& e) {
        // An exception leaving a thread's function ends the whole process, so it is logged and
        // turned into an event.
        log::print_err(std::string("turn failed: ") + e.what());
        box->send(Json{{"type", "error"}, {"message", "服务器内部出错，请稍后再试"}});
      }
      box->send(Json());
      // Erase and notify happen under the lock, so shutdown cannot see the empty set and return
      // before notify_all is done.
      std::lock_guard lock(turns_mutex);
      turns.erase(box);
      turns_idle.notify_all();
    }).detach();

    // Whichever side finishes first cancels the other, and both have stopped when this resumes.
    // After that nothing in the coroutine uses the channel.
    co_await (pump(stream, channel) || watch_peer(stream));
    // Has to run before `channel` goes out of scope, as the thread may still be sending.
    box->detach();
    box->stopper.request();   // no-op when the turn has ended
    co_return 200;
  }
};

Front::Front(asio::io_context& ctx, const Config& cfg, Service& service)
    : impl_(std::make_unique<Impl>(ctx, cfg, service)) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
Front::~Front() = default;

int Front::listen() {
  boost::system::error_code ec;
  // Takes a literal address only; a name such as "localhost" is not looked up and is refused.
  auto address = asio::ip::make_address(impl_->cfg.host, ec);
  if (ec) throw ConfigError("listen.host 不是 IP 地址：" + impl_->cfg.host);
  tcp::endpoint ep(address, static_cast<unsigned short>(impl_->cfg.port));
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep, ec);
  if (ec) throw ConfigError("无法监听 " + impl_->cfg.host + ":" + std::to_string(impl_->cfg.port) + "：" + ec.message());
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(impl_->ctx, impl_->accept_loop(), asio::detached);
  return impl_->acceptor.local_endpoint().port();
}

void Front::shutdown() {
  // The acceptor is in use by accept_loop on the event loop, so it is closed there rather than
  // from the calling thread.
  asio::post(impl_->ctx, [this] {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
  });
  std::unique_lock lock(impl_->turns_mutex);
  for (const auto& box : impl_->turns) box->stopper.request();
  // Waiting releases turns_mutex, which the turn threads need to remove themselves.
  impl_->turns_idle.wait_for(lock, std::chrono::seconds(10), [this] { return impl_->turns.empty(); });
}

}  // namespace orvantis::server
