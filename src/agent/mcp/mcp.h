// The MCP client: servers the user configured in mcp.json, spoken to with JSON-RPC 2.0
// either as child processes over their standard input and output (one JSON object per
// line) or, for an entry with `url`, as remote servers over Streamable HTTP (a POST per
// message, replies as JSON or as an event stream). `MCPServer` is one connection; `MCPManager` starts a set of them, keeps a failure
// text for each server that did not come up, and routes the model's calls of
// "mcp__{server}__{tool}" to the right server. May call the process module and the
// HTTP exchanges of src/net.
//
// Thread: everything runs on the caller's event loop (the bridge's one loop); nothing is
// locked. A connection carries one request at a time and the callers never overlap them.
// Cancellation passes through every awaitable here untouched; a server's process group
// is killed and reaped when its `MCPServer` is destroyed, so a cancelled task leaves no
// process behind even when `stop` never runs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace orvantis::mcp {

namespace asio = boost::asio;

ORVANTIS_DEFINE_ERROR(MCPError);

// The revision offered in the handshake; a server may answer with an older one, which
// is then used (HTTP sends it back in a header).
inline constexpr const char* PROTOCOL_VERSION = "2025-06-18";
inline constexpr double DEFAULT_TIMEOUT = 60;                     // seconds per reply line
inline constexpr std::size_t MAX_LINE = std::size_t{64} << 20;    // longest reply line, bytes

// Limits of a connection, settable so tests need neither minutes nor huge replies.
struct Limits {
  std::chrono::milliseconds start{90'000};  // one server's whole start, under the manager
  std::chrono::milliseconds stop{5'000};    // from terminate to kill
  std::size_t max_line = MAX_LINE;          // a longer line fails its request
  // First pause before a remote server's broken event stream is opened again (the
  // standing one; a reply's from its second resumption on); it doubles with each
  // attempt in a row that comes to nothing.
  std::chrono::milliseconds resume_backoff{1'000};
};

// A progress notification of a running tool call: `progress`, and `total` and
// `message` when the server sent them.
using ProgressFn = std::function<void(const Json& progress)>;

namespace detail {
class Transport;
}

class MCPServer {
 public:
  // Reads the entry of mcp.json (`command`, `args`, `env`, `timeout`, or `url` and
  // `headers` for a remote server); anything missing or of a wrong type takes its
  // default. An entry with a `url` and no `command` is a remote server. Starts nothing.
  MCPServer(std::string name, const Json& spec, Limits limits = {});
  ~MCPServer();  // kills and reaps the process group when it still runs
  MCPServer(const MCPServer&) = delete;
  MCPServer& operator=(const MCPServer&) = delete;

  // Starts the program (our environment with `env` laid over it, in a process group of
  // its own), or checks a remote server's address, and does the handshake:
  // "initialize", "notifications/initialized", "tools/list" through every page. Fills
  // `tools`. A remote server is then also listened to on its standing event stream,
  // when it offers one. Throws MCPError ("没有配置 command", "找不到命令：…",
  // "没有执行权限：…", time-out, disconnect, error reply); other failures (a malformed
  // reply, a pipe error) pass through as their own kind. A failed start leaves the process
  // running until `stop`. Call once.
  asio::awaitable<void> start();

  // Calls a tool by the server's own name; returns the text made from the reply's
  // `content` (at most 24000 characters), or the whole result as JSON (at most 4000) when
  // `content` gives no text. Throws like `start`, and MCPError "{name} 已经退出" when the
  // process is gone.
  // Progress notifications of the call reach `on_progress` and keep its wait alive.
  asio::awaitable<std::string> call(std::string tool, Json arguments, ProgressFn on_progress = {});

  // True once the server said its tool list changed; `reload_tools` asks for it again
  // (through every page) and clears the mark. Messages that arrived between requests
  // are looked at first. Throws like `start`.
  bool tools_changed();
  asio::awaitable<void> reload_tools();

  // Tells the server a call still in flight is cancelled (a task was stopped), then
  // terminates the process group, waits up to the stop limit for the server to exit,
  // and kills the group; a remote server's standing stream is closed, then its session
  // deleted. Never fails; safe on a connection that never started. On cancel: the
  // destructor kills.
  asio::awaitable<void> stop();

  const std::string& name() const { return name_; }
  const std::string& command() const { return command_; }
  const std::string& url() const { return url_; }       // empty for a child process
  const std::string& protocol_version() const { return version_; }
  const std::vector<std::string>& args() const { return args_; }
  const std::vector<std::pair<std::string, std::string>>& env() const { return env_; }
  double timeout() const { return timeout_; }
  // The tools as the server sent them; empty until `start` succeeds.
  const std::vector<Json>& tools() const { return tools_; }
  // The last 1500 characters of the server's standard error.
  const std::string& stderr_tail() const;
  // The process id while a process exists (it leads its own group).
  std::optional<int> pid() const;

 private:
  // Coroutines take their arguments by value: a caller may spawn them and move on.
  // `params` is compact JSON text; `progress_token` is the one it carries, or null.
  asio::awaitable<Json> request(std::string method, std::string params, Json progress_token = nullptr,
                                ProgressFn on_progress = {});
  asio::awaitable<void> notify(std::string method, Json params);
  asio::awaitable<std::vector<Json>> list_tools();
  // A message that is no reply to the request waiting: notifications we act on.
  void note(const Json& message, const Json& progress_token, const ProgressFn& on_progress);

  std::string name_;
  std::string command_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::string url_;
  std::vector<std::pair<std::string, std::string>> headers_;
  double timeout_ = DEFAULT_TIMEOUT;
  Limits limits_;
  std::vector<Json> tools_;
  long long id_ = 0;
  std::string version_;
  Json inflight_;               // id of a tools/call whose reply has not come; null when none
  bool tools_changed_ = false;
  std::unique_ptr<detail::Transport> transport_;
};

// Why `url` cannot be a remote server's address (a Chinese sentence), or nullopt when
// it can: https:// anywhere, plain http:// only to a loopback address.
std::optional<std::string> address_problem(const std::string& url);

// Exposed tool names: "mcp__{_safe(server)}__{_safe(tool)}".
std::string _safe(std::string_view part);
std::string tool_name(std::string_view server, std::string_view tool);

class MCPManager {
 public:
  // `servers` is the `servers` object of mcp.json (anything else gives no servers). One
  // connection per entry, in order; nothing is started.
  explicit MCPManager(const Json& servers, Limits limits = {});
  ~MCPManager();

  // Starts the servers one after another, each under the start limit. Never fails:
  // a server that does not come up gets its text in `failures` ("启动超时" for the limit,
  // the MCPError message, or "{kind}: {message}"), and the tools of the others get
  // routes. Cancellation passes through. `starting`, when set, hears each server's name
  // as its start begins.
  asio::awaitable<void> start(std::function<void(const std::string&)> starting = {});

  // One `ToolDeclaration` per route, in route order.
  Json declarations() const;
  bool handles(std::string_view exposed) const;
  // Calls the routed tool. Returns its text, "MCP 调用失败：{message}" for an MCPError or
  // "MCP 异常：{kind}: {message}" for any other failure; cancellation passes through.
  // `exposed` must be a name that `handles` accepts (std::out_of_range otherwise).
  asio::awaitable<std::string> dispatch(std::string exposed, Json arguments);
  // Progress of a dispatched call: the exposed name and the notification's params.
  std::function<void(const std::string& exposed, const Json& progress)> on_progress;

  // Asks every working server that announced a changed tool list for its tools again
  // and rebuilds the routes, so the next declarations offer the new list. A server
  // that fails to answer keeps its old tools. Cancellation passes through.
  asio::awaitable<void> refresh();
  // Stops every connection at the same time, whatever its state; returns when all
  // have stopped. On cancel: each connection's stop is cancelled (its destructor kills).
  asio::awaitable<void> stop();

  // The connections in mcp.json order.
  const std::vector<std::unique_ptr<MCPServer>>& servers() const { return servers_; }
  // Start failures in mcp.json order: server name and text.
  const std::vector<std::pair<std::string, std::string>>& failures() const { return failures_; }
  // The failure text of one server, or nullptr when it started (or has not been tried).
  const std::string* failure(std::string_view server) const;

 private:
  struct Route {
    std::string exposed;
    MCPServer* server;
    std::string tool;
  };
  std::vector<std::unique_ptr<MCPServer>> servers_;
  std::vector<std::pair<std::string, std::string>> failures_;
  void rebuild_routes();
  std::vector<Route> routes_;
  Limits limits_;
};

}  // namespace orvantis::mcp
