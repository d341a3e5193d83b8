// The bridge's HTTP server on Beast. One coroutine per connection reads requests and
// answers them in order (keep-alive). The same core serves each listener; its front
// decides what is served (the bridge's own front is below, the preview's in preview.cc).
//
// A request is judged on its head before any of its body is read: for the bridge, the
// Host check (a page elsewhere that points its own name at 127.0.0.1 must not read our
// replies), the cross-origin preflight, route lookup (404, 405) and the route's guard
// (403). Only a request that passes has its body read, up to the route's limit (413
// beyond it), then body and query validation (422) and the route itself. A refused request that still
// has a body coming ends its connection after the reply, since that body is never read.
//
// Connections are bounded so that a flood of them cannot starve the page: each read of
// a request (its head, or the wait between requests, and then its body) must finish
// within `ConnectionLimits::idle`; at most `max_connections` are open. When a new
// connection finds them all taken, or the process has run out of descriptors, the one
// that has waited longest for a request's head (idle between requests, or sending its
// head slowly) is closed to make room, so a flood of half-open connections cannot keep
// a real request out; requests already past their head are never cut. With none such,
// a new connection over the cap is closed at once, and out of descriptors the accept
// loop pauses briefly instead of retrying at full speed.
//
// Streamed replies are written as chunks while the socket is watched, so that a peer
// closing the connection cancels the producer at once.
#include "agent/bridge/server.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "agent/bridge/bridge.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/readable.h"
#include "common/text.h"
#include "platform/platform.h"

namespace orvantis::bridge {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Parser = http::request_parser<http::string_body>;

namespace {

// Bodies of routes that take JSON: the longest the page sends (a prompt of 20,000
// characters, each escaped to at most 12 bytes) fits several times over.
constexpr std::size_t JSON_BODY_LIMIT = 1024 * 1024;
// Routes that read no body still accept a small one (a browser may send "{}").
constexpr std::size_t EMPTY_BODY_LIMIT = 16 * 1024;
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;
// How long the accept loop rests after a failed accept (no descriptors left, or a
// passing error), so that a full descriptor table cannot make it spin.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);

// The chunks of a streamed reply on its socket. A chunk written at once goes out in one
// non-blocking write of its whole frame (size line, data, end of line), the same bytes
// an asynchronous write of it sends.
class SocketSink : public EventSink {
 public:
  explicit SocketSink(tcp::socket& s) : socket_(s) {}

  asio::awaitable<void> send(std::string chunk) override {
    struct Writing {
      bool& flag;
      explicit Writing(bool& f) : flag(f) { flag = true; }
      ~Writing() { flag = false; }
    } writing(writing_);
    if (!rest_.empty()) {
      std::string rest = std::move(rest_);
      rest_.clear();
      co_await asio::async_write(socket_, asio::buffer(rest), asio::use_awaitable);
    }
    if (chunk.empty()) co_return;
    co_await asio::async_write(socket_, http::make_chunk(asio::buffer(chunk)), asio::use_awaitable);
  }

  bool try_send(std::string_view chunk) override {
    if (writing_ || !rest_.empty() || chunk.empty()) return false;
    boost::system::error_code ec;
    if (!non_blocking_) {
      socket_.non_blocking(true, ec);
      if (ec) return false;
      non_blocking_ = true;
    }
    char size[24];
    std::size_t size_len = fmt::format_to_n(size, sizeof size, "{:x}\r\n", chunk.size()).size;
    std::array<asio::const_buffer, 3> frame{asio::buffer(size, size_len),
                                            asio::buffer(chunk.data(), chunk.size()), asio::buffer("\r\n", 2)};
    std::size_t written = socket_.write_some(frame, ec);
    if (ec) return false;   // nothing went out: the chunk goes by send, which meets the error
    std::size_t total = asio::buffer_size(frame);
    if (written < total) {
      rest_.reserve(total - written);
      for (const asio::const_buffer& b : frame) {
        std::size_t skip = std::min(written, b.size());
        written -= skip;
        rest_.append(static_cast<const char*>(b.data()) + skip, b.size() - skip);
      }
    }
    return true;
  }

  bool backlog() const override { return !rest_.empty(); }

 private:
  tcp::socket& socket_;
  std::string rest_;       // of a frame that try_send wrote only in part
  bool writing_ = false;   // a send is under way
  bool non_blocking_ = false;
};

// The request as the routes see it, from the head alone; the body comes later.
Request from_head(const Parser::value_type& msg) {
  Request r;
  r.method = std::string(msg.method_string());
  std::string_view target = msg.target();
  std::size_t q = target.find('?');
  r.path = percent_decode(target.substr(0, q), false);
  if (q != std::string_view::npos) {
    for (const std::string& pair : text::split(target.substr(q + 1), '&')) {
      if (pair.empty()) continue;
      std::size_t eq = pair.find('=');
      std::string key = percent_decode(std::string_view(pair).substr(0, eq), true);
      std::string value = eq == std::string::npos ? "" : percent_decode(std::string_view(pair).substr(eq + 1), true);
      r.query.emplace(std::move(key), std::move(value));
    }
  }
  for (const auto& field : msg) {
    std::string name = text::to_lower_ascii(field.name_string());
    auto [it, fresh] = r.headers.emplace(name, std::string(field.value()));
    if (!fresh) it->second += ", " + std::string(field.value());
  }
  return r;
}

// No other page may show ours inside a frame: a foreign page could otherwise lay its
// own buttons over the approval controls and have the user click them. A reply that
// already has a policy (the sandbox of inline workspace files) keeps it, with the
// directive added.
void forbid_framing(Response& res) {
  static constexpr std::string_view DIRECTIVE = "frame-ancestors 'none'";
  bool merged = false;
  for (auto& [name, value] : res.headers) {
    if (text::to_lower_ascii(name) != "content-security-policy") continue;
    value += "; ";
    value += DIRECTIVE;
    merged = true;
  }
  if (!merged) res.headers.emplace_back("Content-Security-Policy", std::string(DIRECTIVE));
  res.headers.emplace_back("X-Frame-Options", "DENY");
}

bool list_has(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::size_t body_limit(const Route& route) {
  if (route.body_limit) return route.body_limit;
  return route.body.empty() ? EMPTY_BODY_LIMIT : JSON_BODY_LIMIT;
}

// Runs one read of a request against the idle limit. False when the limit passed
// first (the read is then cancelled) or the read failed; `ec` tells which failure.
// The limit is a plain timer that cancels the socket's operations, not an awaitable
// "||": with the Boost of Debian 12, a race between the two may emit a cancellation
// into a handler already destroyed, which an evicted connection (its socket closed
// under the read) brings about.
template <class Read>
asio::awaitable<bool> read_within(tcp::socket& socket, std::chrono::milliseconds limit, Read read,
                                  beast::error_code& ec) {
  struct Watch {
    tcp::socket* socket;  // null once the read is over
    bool fired = false;
  };
  auto watch = std::make_shared<Watch>(Watch{&socket});
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  timer.async_wait([watch](const boost::system::error_code& e) {
    if (e || !watch->socket) return;
    watch->fired = true;
    boost::system::error_code ignored;
    watch->socket->cancel(ignored);
  });
  auto [read_ec, n] = co_await read();
  (void)n;
  watch->socket = nullptr;
  timer.cancel();
  if (watch->fired) {
    ec = asio::error::timed_out;
    co_return false;
  }
  ec = read_ec;
  co_return !ec;
}

// Counts a connection as open for as long as it lives.
class OpenCount {
 public:
  explicit OpenCount(std::size_t& n) : n_(n) { ++n_; }
  ~OpenCount() { --n_; }
  OpenCount(const OpenCount&) = delete;
  OpenCount& operator=(const OpenCount&) = delete;

 private:
  std::size_t& n_;
};

// ---- the bridge's own front ----

class BridgeFront : public Front {
 public:
  explicit BridgeFront(Bridge& b) : bridge_(b) {}
  std::optional<Response> admit(const Request& req, const Route*& route) override;
  void seal(const Request& req, Response& res) override;

 private:
  Response preflight(const Request& req);
  Bridge& bridge_;
};

std::optional<Response> BridgeFront::admit(const Request& req, const Route*& route) {
  if (!host_allowed(req, bridge_.port)) return error_reply(403, "拒绝访问：请求的主机名不是本机地址");

  const std::string* origin = req.header("origin");
  if (req.method == "OPTIONS" && origin && req.header("access-control-request-method")) return preflight(req);

  route = nullptr;
  bool path_known = false;
  for (const Route& r : bridge_.routes) {
    if (r.path != req.path) continue;
    path_known = true;
    if (r.method == req.method) {
      route = &r;
      break;
    }
  }
  if (!route) {
    if (path_known) return error_reply(405, "不支持这种请求方式");
    return error_reply(404, "接口不存在");
  }

  if (route->guard != Guard::NONE) {
    const std::string* header = req.header("x-local-token");
    bool ok = header && token_matches(bridge_, *header);
    if (!ok && route->guard == Guard::SOFT) {
      const std::string* q = req.param("token");
      ok = q && !q->empty() && token_matches(bridge_, *q);
    }
    if (!ok) return error_reply(403, "本机令牌不正确");
  }
  return std::nullopt;
}

void BridgeFront::seal(const Request& req, Response& res) {
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  forbid_framing(res);
  const std::string* origin = req.header("origin");
  if (origin && !origin->empty() && list_has(bridge_.allowed_origins, *origin)) {
    res.headers.emplace_back("Access-Control-Allow-Origin", *origin);
    res.headers.emplace_back("Vary", "Origin");
  }
}

Response BridgeFront::preflight(const Request& req) {
  const std::string origin = *req.header("origin");
  std::string method = *req.header("access-control-request-method");
  bool ok = list_has(bridge_.allowed_origins, origin);
  ok = ok && (method == "GET" || method == "POST" || method == "OPTIONS");
  if (const std::string* hs = req.header("access-control-request-headers")) {
    for (const std::string& h : text::split(*hs, ',')) {
      std::string name = text::to_lower_ascii(text::trim(h));
      if (name.empty()) continue;
      ok = ok && (name == "content-type" || name == "x-local-token");
    }
  }
  Response r;
  r.content_type = "text/plain; charset=utf-8";
  if (!ok) {
    r.status = 400;
    r.body = "跨域请求被拒绝";
    return r;
  }
  r.status = 200;
  r.body = "OK";
  r.headers = {{"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
               {"Access-Control-Allow-Headers", "Content-Type, X-Local-Token"},
               {"Access-Control-Max-Age", "600"}};
  return r;
}

}  // namespace

std::unique_ptr<Front> bridge_front(Bridge& bridge) { return std::make_unique<BridgeFront>(bridge); }

// ---- the server core ----

HttpServer::HttpServer(Bridge& bridge, std::unique_ptr<Front> front)
    : bridge_(bridge), front_(std::move(front)), acceptor_(bridge.ex) {}
HttpServer::~HttpServer() = default;

void HttpServer::listen(int port) {
  bind(port);
  accept();
}

void HttpServer::bind(int port) {
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  acceptor_.open(ep.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen(asio::socket_base::max_listen_connections);
}

void HttpServer::accept() { asio::co_spawn(bridge_.ex, accept_loop(), asio::detached); }

void HttpServer::stop() {
  boost::system::error_code ec;
  acceptor_.close(ec);
}

int HttpServer::port() const { return acceptor_.local_endpoint().port(); }

asio::awaitable<void> HttpServer::accept_loop() {
  asio::steady_timer pause(bridge_.ex);
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      // Out of descriptors (EMFILE, ENFILE) the pending connection stays queued and
      // the next accept would fail at once again. A connection that only holds a
      // descriptor while sending nothing gives way; else wait for one to end.
      if (evict_oldest_waiting()) continue;
      pause.expires_after(ACCEPT_PAUSE);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!acceptor_.is_open()) co_return;
      continue;
    }
    if (conns_->open >= bridge_.limits.max_connections && !evict_oldest_waiting()) {
      boost::system::error_code cec;
      socket.close(cec);
      continue;
    }
    // Task events are small writes that must leave at once, not wait for the page's
    // acknowledgement of the one before.
    boost::system::error_code nec;
    socket.set_option(tcp::no_delay(true), nec);
    asio::co_spawn(bridge_.ex, connection(std::move(socket)), asio::detached);
  }
}

void HttpServer::Waiting::evict() {
  list_.erase(at_);
  listed_ = false;
  // The descriptor is free at once; the connection's coroutine sees its read fail and
  // ends (and is uncounted) on the loop's next turn.
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

bool HttpServer::evict_oldest_waiting() {
  // One that has only just begun to wait may have its head on the way already.
  std::list<Waiting*>& waiting = conns_->waiting;
  if (waiting.empty() || waiting.front()->since() > std::chrono::steady_clock::now() - bridge_.limits.evict_after)
    return false;
  waiting.front()->evict();
  return true;
}

asio::awaitable<void> HttpServer::connection(tcp::socket socket) {
  std::shared_ptr<Connections> conns = conns_;
  OpenCount counted(conns->open);
  beast::flat_buffer buffer;
  const std::chrono::milliseconds idle = bridge_.limits.idle;
  try {
    for (;;) {
      Parser parser;
      parser.header_limit(HEADER_LIMIT);
      // The head is judged first; the body's size is checked once the route is known.
      parser.body_limit(boost::none);
      beast::error_code ec;
      bool got;
      {
        Waiting waiting(conns->waiting, socket);
        got = co_await read_within(
            socket, idle,
            [&] { return http::async_read_header(socket, buffer, parser, asio::as_tuple(asio::use_awaitable)); }, ec);
      }
      if (!got) break;

      const auto& head = parser.get();
      bool keep_alive = head.keep_alive();
      unsigned version = head.version();
      Request req = from_head(head);

      const Route* route = nullptr;
      std::optional<Response> res = front_->admit(req, route);
      if (!res && !parser.is_done()) {
        std::size_t limit = body_limit(*route);
        auto declared = parser.content_length();
        if (declared && *declared > limit) {
          res = error_reply(413, "请求内容太大");
        } else {
          parser.body_limit(limit);
          got = co_await read_within(
              socket, idle, [&] { return http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable)); },
              ec);
          if (ec == http::error::body_limit) res = error_reply(413, "请求内容太大");
          else if (!got) break;
        }
      }
      if (!parser.is_done()) keep_alive = false;
      if (!res) {
        req.body = std::move(parser.get().body());
        res = co_await run(*route, req);
      }

      front_->seal(req, *res);
      if (res->stream) {
        co_await write_stream(socket, *res, version);
        break;
      }
      if (!co_await write_reply(socket, *res, version, keep_alive)) break;
      if (!keep_alive) break;
    }
  } catch (const std::exception& e) {
    if (!is_cancellation(e)) {
      // A peer that went away mid-reply is normal for a browser; stay quiet about it.
    }
  }
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

asio::awaitable<bool> HttpServer::write_reply(tcp::socket& socket, Response& res, unsigned version,
                                              bool keep_alive) {
  if (res.file) {
    http::response<http::file_body> out{static_cast<http::status>(res.status), version};
    beast::error_code fec;
    if (res.opened && res.opened->get() >= 0) {
      beast::file f;
      f.native_handle(platform::native_file(res.opened->release()));
      out.body().reset(std::move(f), fec);
    } else {
      out.body().open(fs::utf8(*res.file).c_str(), beast::file_mode::scan, fec);
    }
    auto drop = [&] {
      std::error_code rec;
      if (res.remove_file_after) std::filesystem::remove(*res.file, rec);
    };
    if (!fec) {
      out.set(http::field::content_type, res.content_type);
      for (auto& [k, v] : res.headers) out.insert(k, v);
      out.keep_alive(keep_alive);
      out.prepare_payload();
      auto [wec, wn] = co_await http::async_write(socket, out, asio::as_tuple(asio::use_awaitable));
      drop();
      co_return !wec;
    }
    drop();
    // Gone between the route's check and here: answered like any missing file, with
    // the reply's own guard headers but nothing that describes the file.
    Response gone = error_reply(404, "文件不存在");
    for (auto& [k, v] : res.headers) {
      if (k != "Content-Disposition") gone.headers.emplace_back(k, v);
    }
    co_return co_await write_reply(socket, gone, version, keep_alive);
  }
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  out.set(http::field::content_type, res.content_type);
  for (auto& [k, v] : res.headers) out.insert(k, v);
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  auto [wec, wn] = co_await http::async_write(socket, out, asio::as_tuple(asio::use_awaitable));
  co_return !wec;
}

asio::awaitable<void> HttpServer::write_stream(tcp::socket& socket, Response& res, unsigned version) {
  http::response<http::empty_body> head{static_cast<http::status>(res.status), version};
  head.set(http::field::content_type, res.content_type);
  for (auto& [k, v] : res.headers) head.insert(k, v);
  head.chunked(true);
  head.keep_alive(false);
  http::response_serializer<http::empty_body> sr{head};
  SocketSink sink(socket);
  // The producer runs as a coroutine of its own while this one watches the peer: a peer
  // that goes cancels the producer, and a producer that ends cancels the watch by
  // cancelling the socket's read. Not an awaitable "||": with the Boost of Debian 12, a
  // race may emit a cancellation into a handler already destroyed.
  auto produce = [&]() -> asio::awaitable<void> {
    try {
      co_await http::async_write_header(socket, sr, asio::use_awaitable);
      co_await res.stream(sink);
    } catch (const std::exception&) {
      // A producer's failure ends the reply as it stands: the head has gone out.
    }
  };
  struct Join {
    explicit Join(asio::any_io_executor ex) : done_signal(ex) {}
    asio::steady_timer done_signal;  // cancelled when the producer has ended
    asio::cancellation_signal stop;
    bool done = false;
  };
  auto ex = co_await asio::this_coro::executor;
  auto join = std::make_shared<Join>(ex);
  join->done_signal.expires_at(asio::steady_timer::time_point::max());
  asio::co_spawn(ex, produce(),
                 asio::bind_cancellation_slot(join->stop.slot(), [join, &socket](std::exception_ptr) {
                   join->done = true;
                   boost::system::error_code ignored;
                   socket.cancel(ignored);
                   join->done_signal.cancel();
                 }));
  char scratch[1024];
  while (!join->done) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  if (!join->done) join->stop.emit(asio::cancellation_type::terminal);
  while (!join->done) co_await join->done_signal.async_wait(asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await asio::async_write(socket, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

asio::awaitable<Response> HttpServer::run(const Route& route, Request& req) {
  Json detail = validate(route, req);
  if (!detail.empty()) {
    Json body = Json::object();
    body["detail"] = detail;
    co_return json_reply(body, 422);
  }
  try {
    co_return co_await route.handler(req);
  } catch (const HttpError& e) {
    co_return error_reply(e.status, e.detail);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    log::print_err(fmt::format("{} {} 出错：{}", req.method, req.path, describe(e)));
    co_return error_reply(500, readable::message(e));
  }
}

}  // namespace orvantis::bridge
