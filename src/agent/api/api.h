// The control-plane client: the application's only way to the operator's server.
// Five asynchronous operations — `login` (with a fall-back to registration), `me`,
// `post`, `run` and the generic `stream` under it — and one error type,
// `ControlPlaneError`, whose message is meant for the user.
//
// Threads: every function here is called on the bridge's event loop and resumes on
// it. JSON requests run on the shared worker pool (common/io.h), so the loop never
// waits for the network; each event stream is read on the loop itself, through the
// HTTP module's socket interface (or, where the module has none, by a thread of its own
// that hands events to the loop in arrival order). libcurl and OpenSSL stay inside the
// net component below.
//
// TLS: certificate and host-name verification are always on. The trusted roots come
// from one process-wide store built on first use: the operating system's store when
// it holds any root, else the packaged bundle, else the first of
// `net::CA_BUNDLE_CANDIDATES` that loads and holds one. Proxies come from the usual
// environment variables (HTTPS_PROXY, NO_PROXY).
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "net/trust.h"

namespace orvantis::api {

namespace asio = boost::asio;

class ControlPlaneError : public ::orvantis::Error {
 public:
  using ::orvantis::Error::Error;
  ControlPlaneError(std::string message, int status) : Error(std::move(message)), status_(status) {}
  const char* kind() const noexcept override { return "ControlPlaneError"; }
  // The status the server refused with; 0 when no usable reply came (not reached, cut
  // off, not JSON).
  int status() const noexcept { return status_; }
  // The server turned the login down, as opposed to not being reachable or failing.
  bool login_refused() const noexcept { return status_ == 401 || status_ == 403; }

 private:
  int status_ = 0;
};

using Duration = std::chrono::milliseconds;

// Each limit applies to connecting and to every wait for data, not to the whole
// exchange: a stream that keeps sending may run for hours.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{30};   // login (both requests), me
inline constexpr std::chrono::seconds POST_TIMEOUT{400};     // post's default
inline constexpr std::chrono::seconds READ_TIMEOUT{900};     // stream's default, and run's

using TrustSources = net::TrustSources;
using TrustReport = net::TrustReport;

struct Settings {
  Duration request_timeout = REQUEST_TIMEOUT;   // login, me
  Duration read_timeout = READ_TIMEOUT;         // run
  TrustSources trust;
};

// Replaces the settings; the shared trust store is rebuilt on the next request.
// Meant for start-up and tests; requests already running keep what they had.
void configure(Settings settings);
Settings settings();

// Builds the shared trust store now if it was not built yet, and says where its
// roots came from.
TrustReport trust_report();

// POST /api/auth/login with `email` and `password`. When the server refuses with a
// message containing "邮箱或密码" and `allow_register` is on, posts the same body to
// /api/auth/register instead and returns that reply; when the registration is refused
// because the account already exists, the login's refusal is raised instead (the
// password was wrong). Returns the reply object.
// Throws ControlPlaneError. On cancel: the request finishes on its worker thread and
// its result is dropped.
asio::awaitable<Json> login(std::string server, std::string email, std::string password,
                            bool allow_register = true);

// GET /api/me with the token. Throws ControlPlaneError.
asio::awaitable<Json> me(std::string server, std::string token);

// POSTs `body` to the server's address followed by `path`. Throws ControlPlaneError.
asio::awaitable<Json> post(std::string server, std::string token, std::string path, Json body,
                           Duration timeout = POST_TIMEOUT);

// The events of one event-stream POST, taken one at a time on the loop. Use and
// destroy it on the loop whose coroutine first called `next`, before that loop's
// io_context goes.
class EventStream {
 public:
  EventStream(EventStream&&) noexcept;
  EventStream& operator=(EventStream&&) noexcept;
  // Closes the connection at once when the stream has not ended; a reader thread
  // ends promptly on its own.
  ~EventStream();

  // The next event (any JSON value of one "data: " line), or nullopt once the server
  // has ended its reply. The first call sends the request. Throws ControlPlaneError
  // for a refusal, an unreachable server or a stream broken after it started; after
  // an error every later call gives nullopt. On cancel: closes the connection, ends
  // the reader and throws system_error(operation_aborted).
  asio::awaitable<std::optional<Json>> next();

  // True when another event has already been read: the next `next` gives it at once.
  bool more() const;

  // Stops reading now: closes the connection; later calls of `next` give nullopt.
  void close();

 private:
  friend EventStream stream(std::string, std::string, std::string, Json, Duration);
  struct State;
  explicit EventStream(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// An event-stream POST of `payload` (sent as UTF-8 JSON) to `path`. Nothing is sent
// until the first `next`.
EventStream stream(std::string server, std::string token, std::string path, Json payload,
                   Duration timeout = READ_TIMEOUT);

struct RunRequest {
  std::string session_id;
  Json items = Json::array();
  Json tools = Json::array();
  std::string system;
  std::string model;                               // sent only when not empty
  std::optional<long long> max_output_tokens;      // sent only when set and not 0
};

// The payload of an agent turn, members in the order the server expects.
Json run_payload(const RunRequest& req);

// One agent turn: the events of POST /api/agent/run, with the read time-out of the
// settings.
EventStream run(std::string server, std::string token, const RunRequest& req);

// Number of event-stream reader threads still alive (streams read on the loop have
// none), and a wait for it to reach 0 (true when it did within `limit`). For tests and
// an orderly shutdown.
std::size_t live_readers();
bool wait_readers_idle(Duration limit);

}  // namespace orvantis::api
