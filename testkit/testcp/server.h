// The test control plane's HTTP(S) server on 127.0.0.1: one coroutine per connection
// on a single event loop, requests answered by the Plane, agent turns streamed as
// chunked "text/event-stream" replies step by step.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

#include "testkit/testcp/plane.h"

namespace orvantis::testcp {

class Server {
 public:
  // Loads the certificate and key when the options ask for HTTPS. Throws
  // boost::system::system_error when they cannot be loaded.
  Server(boost::asio::io_context& ctx, Plane& plane);
  ~Server();
  // Binds 127.0.0.1:port (0: a free port) and starts accepting; returns the port.
  int listen(int port);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvantis::testcp
