// How a connection reaches its server. Two ways: a child process spoken to over its
// standard input and output (stdio.cc), and a remote server spoken to over Streamable
// HTTP (http.cc). Both deliver the server's messages into one queue on the loop, read
// by `receive`; the conversation above them (requests, replies, notifications) is the
// same for both (wire.cc).
//
// Thread: the loop's. The HTTP exchanges run on threads of their own and hand their
// messages to the loop through the queue.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/mcp/mcp.h"
#include "common/json.h"

namespace orvantis::mcp::detail {

// What arrives from the server.
struct Incoming {
  enum Kind {
    MESSAGE,   // `message` is a JSON object
    NOISE,     // a line that is no JSON message: not for anyone, but the server is alive
    FAILURE,   // the exchange for request `id` (or for every request, when null) failed
    END,       // the server is gone; `text` says how
  };
  Kind kind = MESSAGE;
  Json message;
  Json id;            // FAILURE: the request it belongs to
  std::string text;   // FAILURE, END: the MCPError message
  bool foreign = false;  // FAILURE: another kind of failure (passed on as std::invalid_argument)
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Reaches the server (starts the process, or checks the address). Throws MCPError.
  virtual asio::awaitable<void> open() = 0;
  // Hands one message to the server: `line` is the message as compact JSON text, `id`
  // its id (null for a notification). Throws MCPError when it cannot be sent at all;
  // failures of a request's exchange arrive later as FAILURE.
  virtual asio::awaitable<void> send(std::string line, Json id) = 0;
  // The next item, or nullopt when `limit` passed without one.
  virtual asio::awaitable<std::optional<Incoming>> receive(std::chrono::steady_clock::duration limit) = 0;
  // An item that already waits, without waiting.
  virtual std::optional<Incoming> poll() = 0;
  // The protocol revision agreed in the handshake.
  virtual void agreed(std::string version) { (void)version; }
  // After the handshake: opens the way for what the server sends outside any request
  // (over HTTP the standing event stream; a pipe already carries it). Never fails and
  // never waits; a server that offers no such way is fine.
  virtual void listen() {}
  // Ends the connection (process terminated, session deleted). Never fails.
  virtual asio::awaitable<void> close() = 0;
  // Ends everything at once, without waiting; for the destructor.
  virtual void abandon() = 0;
  virtual std::optional<int> pid() const { return std::nullopt; }
  virtual const std::string& stderr_tail() const {
    static const std::string none;
    return none;
  }
};

std::unique_ptr<Transport> stdio_transport(const std::string& name, const std::string& command,
                                           const std::vector<std::string>& args,
                                           const std::vector<std::pair<std::string, std::string>>& env,
                                           const Limits& limits);

std::unique_ptr<Transport> http_transport(const std::string& name, const std::string& url,
                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                          double timeout, const Limits& limits);

}  // namespace orvantis::mcp::detail
