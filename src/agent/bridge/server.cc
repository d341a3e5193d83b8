// The bridge's HTTP server on Beast. One coroutine per connection reads requests and
// answers them in order (keep-alive). Before any route runs, a request passes, in this
// order: the Host check (a page elsewhere that points its own name at 127.0.0.1 must
// not read our replies), the cross-origin preflight, route lookup (404), body and query
// validation (422), then the route's guard (403). Streamed replies are written as
// chunks while the socket is watched, so that a peer closing the connection cancels
// the producer at once.
#include "agent/bridge/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "agent/bridge/bridge.h"
#include "common/error.h"
#include "common/log.h"
#include "common/readable.h"
#include "common/text.h"

namespace orvantis::bridge {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t BODY_LIMIT = 64 * 1024 * 1024;

class SocketSink : public EventSink {
 public:
  explicit SocketSink(tcp::socket& s) : socket_(s) {}
  asio::awaitable<void> send(std::string chunk) override {
    if (chunk.empty()) co_return;
    co_await asio::async_write(socket_, http::make_chunk(asio::buffer(chunk)), asio::use_awaitable);
  }

 private:
  tcp::socket& socket_;
};

Request to_request(http::request<http::string_body>& msg) {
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
  r.body = std::move(msg.body());
  return r;
}

bool host_allowed(const Request& req, int port) {
  const std::string* host = req.header("host");
  if (!host) return false;
  std::string h = text::to_lower_ascii(*host);
  std::string p = std::to_string(port);
  return h == "127.0.0.1:" + p || h == "localhost:" + p;
}

bool list_has(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

HttpServer::HttpServer(Bridge& bridge) : bridge_(bridge), acceptor_(bridge.ex) {}
HttpServer::~HttpServer() = default;

void HttpServer::listen(int port) {
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  acceptor_.open(ep.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(bridge_.ex, accept_loop(), asio::detached);
}

void HttpServer::stop() {
  boost::system::error_code ec;
  acceptor_.close(ec);
}

int HttpServer::port() const { return acceptor_.local_endpoint().port(); }

asio::awaitable<void> HttpServer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      continue;
    }
    asio::co_spawn(bridge_.ex, connection(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> HttpServer::connection(tcp::socket socket) {
  beast::flat_buffer buffer;
  try {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(BODY_LIMIT);
      parser.header_limit(64 * 1024);
      auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto& msg = parser.get();
      bool keep_alive = msg.keep_alive();
      unsigned version = msg.version();
      Request req = to_request(msg);
      std::string origin = req.header("origin") ? *req.header("origin") : "";
      Response res = co_await dispatch(req);

      res.headers.emplace_back("X-Content-Type-Options", "nosniff");
      if (!origin.empty() && list_has(bridge_.allowed_origins, origin)) {
        res.headers.emplace_back("Access-Control-Allow-Origin", origin);
        res.headers.emplace_back("Vary", "Origin");
      }

      if (res.stream) {
        co_await write_stream(socket, res, version);
        break;
      }
      if (res.file) {
        http::response<http::file_body> out{static_cast<http::status>(res.status), version};
        beast::error_code fec;
        out.body().open(res.file->c_str(), beast::file_mode::scan, fec);
        if (fec) {
          if (res.remove_file_after) std::filesystem::remove(*res.file, fec);
          Response err = error_reply(404, "文件不存在");
          http::response<http::string_body> alt{http::status::not_found, version};
          alt.set(http::field::content_type, "application/json");
          alt.set("X-Content-Type-Options", "nosniff");
          alt.body() = err.body;
          alt.keep_alive(keep_alive);
          alt.prepare_payload();
          co_await http::async_write(socket, alt, asio::use_awaitable);
        } else {
          out.set(http::field::content_type, res.content_type);
          for (auto& [k, v] : res.headers) out.insert(k, v);
          out.keep_alive(keep_alive);
          out.prepare_payload();
          auto [wec, wn] = co_await http::async_write(socket, out, asio::as_tuple(asio::use_awaitable));
          if (res.remove_file_after) {
            std::error_code rec;
            std::filesystem::remove(*res.file, rec);
          }
          if (wec) break;
        }
      } else {
        http::response<http::string_body> out{static_cast<http::status>(res.status), version};
        out.set(http::field::content_type, res.content_type);
        for (auto& [k, v] : res.headers) out.insert(k, v);
        out.body() = std::move(res.body);
        out.keep_alive(keep_alive);
        out.prepare_payload();
        co_await http::async_write(socket, out, asio::use_awaitable);
      }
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

asio::awaitable<void> HttpServer::write_stream(tcp::socket& socket, Response& res, unsigned version) {
  http::response<http::empty_body> head{static_cast<http::status>(res.status), version};
  head.set(http::field::content_type, res.content_type);
  for (auto& [k, v] : res.headers) head.insert(k, v);
  head.chunked(true);
  head.keep_alive(false);
  http::response_serializer<http::empty_body> sr{head};
  SocketSink sink(socket);
  // Both branches must end normally: the race below waits for the first success, so
  // a producer that threw would otherwise leave us waiting for the peer to go.
  auto produce = [&]() -> asio::awaitable<void> {
    try {
      co_await http::async_write_header(socket, sr, asio::use_awaitable);
      co_await res.stream(sink);
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
    }
  };
  auto watch_peer = [&]() -> asio::awaitable<void> {
    char scratch[1024];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  };
  co_await (produce() || watch_peer());
  auto [ec, n] = co_await asio::async_write(socket, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

asio::awaitable<Response> HttpServer::dispatch(Request& req) {
  if (!host_allowed(req, bridge_.port)) co_return error_reply(403, "拒绝访问：请求的主机名不是本机地址");

  const std::string* origin = req.header("origin");
  if (req.method == "OPTIONS" && origin && req.header("access-control-request-method")) {
    co_return preflight(req);
  }

  const Route* route = nullptr;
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
    if (path_known) co_return error_reply(405, "不支持这种请求方式");
    co_return error_reply(404, "接口不存在");
  }

  Json detail = validate(*route, req);
  if (!detail.empty()) {
    Json body = Json::object();
    body["detail"] = detail;
    co_return json_reply(body, 422);
  }

  if (route->guard != Guard::NONE) {
    const std::string* header = req.header("x-local-token");
    bool ok = header && token_matches(bridge_, *header);
    if (!ok && route->guard == Guard::SOFT) {
      const std::string* q = req.param("token");
      ok = q && !q->empty() && token_matches(bridge_, *q);
    }
    if (!ok) co_return error_reply(403, "本机令牌不正确");
  }

  try {
    co_return co_await route->handler(req);
  } catch (const HttpError& e) {
    co_return error_reply(e.status, e.detail);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    log::print_err(fmt::format("{} {} 出错：{}", req.method, req.path, describe(e)));
    co_return error_reply(500, readable::message(e));
  }
}

Response HttpServer::preflight(const Request& req) {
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

}  // namespace orvantis::bridge
