// The HTTP(S) front of orvantis-server: Beast on one event loop, one coroutine per
// connection. JSON endpoints leave the loop for a worker pool (storage and password
// hashing block); an agent turn runs upstream on a thread of its own and hands its
// events to the connection's coroutine, which writes each as a "data: " line at once.
// While a turn streams, the coroutine also watches the socket: a client that goes
// away stops the upstream exchange.
//
// Safe defaults: binds the configured host (127.0.0.1 unless told otherwise), bounds
// request headers and bodies, and gives a client a limited time to send a request.
// Logs one line per request (method, path, status, time) and never a body or header.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

#include "server/config.h"
#include "server/service.h"

namespace orvantis::server {

class Front {
 public:
  // Loads the certificate and key when the configuration names them. Throws
  // ConfigError when they do not load.
  Front(boost::asio::io_context& ctx, const Config& cfg, Service& service);
  ~Front();
  // Binds and starts accepting; returns the port (useful with port 0).
  int listen();
  // Stops accepting, stops every running turn and waits (up to a few seconds) for
  // their threads to end. Call from outside the loop thread, before the loop goes.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvantis::server
