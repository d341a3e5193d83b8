// The HTTP server core of the bridge (the only file with Beast in it is server.cc).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>

#include "agent/bridge/http.h"

namespace orvantis::bridge {

struct Bridge;

class HttpServer {
 public:
  explicit HttpServer(Bridge& bridge);
  ~HttpServer();
  // Binds 127.0.0.1:port and starts accepting on the bridge's executor. Throws
  // boost::system::system_error when the port cannot be bound.
  void listen(int port);
  void stop();
  int port() const;

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> connection(asio::ip::tcp::socket socket);
  // False when the peer has gone.
  asio::awaitable<bool> write_reply(asio::ip::tcp::socket& socket, Response& res, unsigned version, bool keep_alive);
  asio::awaitable<void> write_stream(asio::ip::tcp::socket& socket, Response& res, unsigned version);
  // The verdict on a request's head: a reply when it is refused (Host, preflight, no
  // such route, guard), else nothing and `route` set.
  std::optional<Response> admit(const Request& req, const Route*& route);
  // Validation, then the route.
  asio::awaitable<Response> run(const Route& route, Request& req);
  Response preflight(const Request& req);

  Bridge& bridge_;
  asio::ip::tcp::acceptor acceptor_;
  std::size_t open_ = 0;  // connections being served
};

}  // namespace orvantis::bridge
