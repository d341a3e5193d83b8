// The HTTP server core of the bridge (the only file with Beast in it is server.cc). One
// core serves each listener: the wire, the limits, the time-outs and the connection cap
// are its own; what a listener serves, and which headers every reply of it carries, is
// its front's.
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

// What one listener serves. Both calls run on the bridge's loop.
class Front {
 public:
  virtual ~Front() = default;
  // The verdict on a request's head: a reply when it is refused, else nothing and
  // `route` set to the route that answers it (which outlives the request).
  virtual std::optional<Response> admit(const Request& req, const Route*& route) = 0;
  // Adds the headers that every reply of this listener carries, refusals included.
  virtual void seal(const Request& req, Response& res) = 0;
};

// The front of the bridge's own listener: the page and the /local/ API behind the Host
// check, the cross-origin rules and the token guards.
std::unique_ptr<Front> bridge_front(Bridge& bridge);

class HttpServer {
 public:
  // Serves what `front` admits on the bridge's executor, under the bridge's
  // connection limits (read as each connection starts).
  HttpServer(Bridge& bridge, std::unique_ptr<Front> front);
  ~HttpServer();
  // Binds 127.0.0.1:port (0: a free port the system picks) and starts accepting on the
  // bridge's executor. Throws boost::system::system_error when the port cannot be bound.
  void listen(int port);
  // The two halves of `listen`. `bind` takes the port and listens on it without
  // accepting: connections made meanwhile wait in the system's queue, unanswered, until
  // `accept` starts taking them. Closing (or destroying) the server before `accept`
  // resets them.
  void bind(int port);
  void accept();
  void stop();
  int port() const;

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> connection(asio::ip::tcp::socket socket);
  // False when the peer has gone.
  asio::awaitable<bool> write_reply(asio::ip::tcp::socket& socket, Response& res, unsigned version, bool keep_alive);
  asio::awaitable<void> write_stream(asio::ip::tcp::socket& socket, Response& res, unsigned version);
  // Validation, then the route.
  asio::awaitable<Response> run(const Route& route, Request& req);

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
  std::unique_ptr<Front> front_;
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
