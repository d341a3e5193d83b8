// The plain request and reply types that the bridge's routes see. The HTTP server
// itself (server.cc) is the only file that knows the wire; routes take a `Request`
// and give a `Response`, either whole, a file, or a stream of chunks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fs.h"
#include "common/json.h"

namespace orvantis::bridge {

namespace asio = boost::asio;

struct Request {
  std::string method;
  std::string path;                                  // percent-decoded, without the query
  std::map<std::string, std::string> query;          // decoded; the first of repeated names
  std::map<std::string, std::string> headers;        // names in lower case
  std::string body;
  Json json = Json::object();                        // the validated body, defaults filled in

  // Header value by lower-case name, or nullptr.
  const std::string* header(const std::string& lower_name) const;
  // Query parameter, or nullptr.
  const std::string* param(const std::string& name) const;
  // Member of the validated body as text.
  std::string str(const std::string& name) const;
};

// Where a streamed reply writes. `send` writes one chunk to the peer, after whatever
// `try_send` left unwritten, and throws boost::system::system_error when the peer has
// gone.
//
// `try_send` writes a chunk at once, without waiting and without a turn of the loop,
// when nothing else is being written: true when the chunk is taken. The connection may
// take only part of it; the rest is then `backlog` until the next `send` (an empty one
// just writes the rest). False leaves nothing written: the chunk goes by `send`.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual asio::awaitable<void> send(std::string chunk) = 0;
  virtual bool try_send(std::string_view) { return false; }
  virtual bool backlog() const { return false; }
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the reply's body is this file's content (read in chunks): the file
  // already opened in `opened` when that is set, else the file at the path.
  std::optional<std::filesystem::path> file;
  std::shared_ptr<fs::File> opened;
  bool remove_file_after = false;
  // When set, the head is sent at once and this producer writes the body. When the
  // peer closes the connection the producer is cancelled.
  std::function<asio::awaitable<void>(EventSink&)> stream;
};

// True when the request's Host names this machine by 127.0.0.1 or localhost with
// `port`: a page elsewhere that points its own name at 127.0.0.1 must not read our
// replies.
bool host_allowed(const Request& req, int port);

Response json_reply(const Json& body, int status = 200);
Response error_reply(int status, std::string detail);

// Thrown by a route to answer with a status and a `detail` message.
struct HttpError {
  int status;
  std::string detail;
};

// Body members a route accepts; validated before the route (and its guard) runs.
struct Field {
  enum Type { STRING, STRING_ARRAY };
  std::string name;
  Type type = STRING;
  bool required = true;
  std::size_t min_len = 0;                            // in characters
  std::size_t max_len = static_cast<std::size_t>(-1);
  Json fallback = "";                                 // used when not required and absent
};

enum class Guard { NONE, TOKEN, SOFT };

using Handler = std::function<asio::awaitable<Response>(Request&)>;

struct Route {
  std::string method;
  std::string path;
  Guard guard = Guard::TOKEN;
  std::vector<Field> body;                     // empty: the body is not looked at
  std::vector<std::string> required_query;
  Handler handler;
  // Largest body in bytes; 0: 1 MB when `body` declares members, else 16 KB.
  std::size_t body_limit = 0;
};

// Validates a request against a route's declared body and query; gives the `detail`
// list of failures (empty when the request passes) and fills req.json.
Json validate(const Route& route, Request& req);

// Percent-decoding of a path (plus_as_space false) or a query component (true).
std::string percent_decode(std::string_view s, bool plus_as_space);

}  // namespace orvantis::bridge
