// One HTTP exchange, blocking, on the calling thread: the libcurl adapter shared by
// the control-plane client and the MCP client (transport.cc is the only file that sees
// libcurl; trust.cc and transport.cc the only ones that see OpenSSL). The caller
// picks the thread — a worker of the pool for JSON requests, a reader thread for
// event streams where they cannot be read on the loop (on_loop.h) — and hears of the
// reply through callbacks as bytes arrive.
//
// Time limits are per wait: `connect_timeout` covers name resolution, the TCP and the
// TLS handshake; `idle_timeout` covers every later wait for data (no byte moving in
// either direction for that long ends the exchange). A `Stopper` ends an exchange
// from another thread at once, closing its connection.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <chrono>

#include "net/trust.h"
#include "common/readable.h"

namespace orvantis::net::transport {

using Duration = std::chrono::milliseconds;
inline constexpr Duration DEFAULT_TIMEOUT{30'000};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;   // "Name: value"
  std::optional<std::string> body;
  Duration connect_timeout = DEFAULT_TIMEOUT;
  Duration idle_timeout = DEFAULT_TIMEOUT;
  // Straight to the server, whatever proxy the environment names: for addresses of
  // this machine, which no proxy can reach for us and which must not see its traffic.
  bool direct = false;
};

struct Receiver {
  // Once, before any body byte: the final status, the reason phrase of its status
  // line (empty over HTTP/2) and the reply's Content-Type (empty when it has none).
  std::function<void(int status, std::string_view reason, std::string_view content_type)> on_status;
  // Each header of the reply, name as sent, value with blanks trimmed (before any body
  // byte). Optional.
  std::function<void(std::string_view name, std::string_view value)> on_header;
  // Body bytes as they arrive (chunked framing already removed).
  std::function<void(std::string_view bytes)> on_body;
  // Asked before each piece of the body of an exchange run on a loop (on_loop.h): true
  // holds the reply there, reading nothing more, until the exchange is resumed. Optional.
  std::function<bool()> hold;
};

struct Failure {
  enum Phase {
    CONNECT,      // the server was not reached: name, refusal, handshake, connect time-out
    EXCHANGE,     // reached, then the exchange broke or a wait for data timed out
    STOPPED,      // a Stopper ended it
  };
  Phase phase;
  bool certificate = false;   // the server's certificate was not verified
  std::string kind;           // "TimeoutError", "ConnectionError", ...
  std::string text;           // the failure as libcurl words it
  std::optional<readable::Cause> cause = std::nullopt;  // when it is one of the common ones
};

// Ends a running exchange from any thread.
class Stopper {
 public:
  void request();
  bool requested() const { return flag_.load(std::memory_order_acquire); }

 private:
  friend class WakeGuard;
  std::atomic<bool> flag_{false};
  std::mutex mutex_;
  std::function<void()> wake_;   // set while an exchange runs
};

// Runs the exchange to its end. nullopt when the whole reply was received (whatever
// its status); the failure otherwise.
std::optional<Failure> perform(const Request& req, const Receiver& rx, Stopper* stopper = nullptr);

// The URL of `path` on `server`: every "/" at the end of the server address removed.
std::string join_url(std::string_view server, std::string_view path);

// The standard reason phrase of an HTTP status; empty when the status has none.
std::string_view reason_phrase(int status);

}  // namespace orvantis::net::transport
