// The HTTP server core of the bridge (the only file with Beast in it is server.cc).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <list>
#include <memory>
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

  // A connection waiting for a request's head (between requests, or with a head that
  // has not yet come whole), in the order they began to wait: the first to give way when
  // the connections or the descriptors run out.
  class Waiting {
   public:
    Waiting(std::list<Waiting*>& list, asio::ip::tcp::socket& socket) : list_(list), socket_(socket) {
      at_ = list_.insert(list_.end(), this);
    }
    ~Waiting() {
      if (listed_) list_.erase(at_);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    // Takes it off the list and closes its socket, which ends the read it waits on.
    void evict();
    std::chrono::steady_clock::time_point since() const { return since_; }

   private:
    std::list<Waiting*>& list_;
    asio::ip::tcp::socket& socket_;
    std::list<Waiting*>::iterator at_;
    bool listed_ = true;
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
  };
  // Closes the connection that has waited longest for a request's head, if it has waited
  // at least `ConnectionLimits::evict_after`; false when none qualifies.
  bool evict_oldest_waiting();

  Bridge& bridge_;
  asio::ip::tcp::acceptor acceptor_;
  // Shared with every connection's coroutine: a coroutine still suspended when the server
  // goes is destroyed later, with its executor, and must not reach into a freed server.
  struct Connections {
    std::size_t open = 0;  // connections being served
    std::list<Waiting*> waiting;
  };
  std::shared_ptr<Connections> conns_ = std::make_shared<Connections>();
};

}  // namespace orvantis::bridge
