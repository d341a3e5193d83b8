// The bridge: the local HTTP server on 127.0.0.1 that serves the page at "/" and the
// /local/ API, guarded by the local token, the Host check and the cross-origin rules.
// Beside it a second listener, on a port of its own and so on an origin of its own,
// serves the workspace read-only for previews (preview.cc).
// Everything here runs on the one event loop of the "bridge" thread; the state below is
// touched only there and has no lock. Route groups live in their own files
// (tasks, account, files, ext, info, window) and register themselves at start-up.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/bridge/http.h"
#include "agent/tools/tools.h"
#include "common/json.h"

namespace boost::asio {
class io_context;
}

namespace orvantis::bridge {

namespace stdfs = std::filesystem;

inline constexpr int APPROVAL_TIMEOUT = 600;  // seconds

struct ApprovalMode {
  const char* id;
  const char* label;
  const char* hint;
  const char* risk;
};
extern const ApprovalMode APPROVAL_MODES[3];
const ApprovalMode* find_mode(std::string_view id);

// Documents/Orvantis in the user's home folder.
stdfs::path default_workspace();

// "~" / "~user" expanded, made absolute, normalised with links resolved as far as the
// path exists.
stdfs::path _expand(std::string_view text);
// The saved workspace when it still is a folder, else DEFAULT_WORKSPACE (created).
stdfs::path _resolve_workspace(const Json& config);

struct ServeOptions {
  int port = 8765;
  std::optional<std::string> workspace;
  bool full_access = false;
  bool open_browser = true;
  bool approve = true;
  std::string default_server;
  // Called by `serve` on the bridge's thread once the port is bound and accepting.
  std::function<void()> on_listening;
};

// Bounds on the connections of the HTTP server, so that idle or half-open connections
// cannot hold every descriptor. Read when a connection starts.
struct ConnectionLimits {
  // Longest wait for a request's head (and between requests) and then for its body.
  std::chrono::milliseconds idle{30000};
  // Connections open at once; one more takes the place of the one that has waited
  // longest for a request's head, or is closed as soon as it is accepted when none waits.
  std::size_t max_connections = 128;
  // How long a connection must have waited for a request's head before it may be closed
  // to make room for a new one.
  std::chrono::milliseconds evict_after{250};
};

struct TaskControl;  // the running task; defined by the task routes
struct PreviewScopes;  // the preview's capabilities; preview.cc
struct ConversationState;  // the open conversation and the list; conversation.h
class HttpServer;

struct State {
  stdfs::path workspace;
  std::string mode;
  bool busy = false;
  std::shared_ptr<TaskControl> task;
};

class McpChecks;

struct Bridge {
  asio::any_io_executor ex;
  int port = 0;
  std::string token;
  std::string permissions;
  std::string default_server;
  std::vector<std::string> allowed_origins;
  ConnectionLimits limits;
  State state;
  std::vector<Route> routes;
  std::shared_ptr<void> task_routes;   // state of the task routes (approvals)
  std::shared_ptr<ConversationState> conversation;
  std::shared_ptr<McpChecks> mcp_checks;  // kept test starts of the MCP servers
  std::map<std::string, std::string> progress;  // running long operations: kind to latest text
  // The programs the model left running; they belong to the app, not to a task.
  std::shared_ptr<tools::Processes> processes;
  std::unique_ptr<HttpServer> server;
  // The workspace preview: the capability of the whole workspace, the first path
  // segment of the addresses the page asks for, which only sends each to the capability
  // of one folder; made at each start and whenever the workspace changes. The port its
  // listener was given; the listener.
  mutable std::string preview_capability;
  mutable std::shared_ptr<PreviewScopes> preview_scopes;
  int preview_port = 0;
  std::unique_ptr<HttpServer> preview;

  Bridge();
  ~Bridge();
  void add(Route route) { routes.push_back(std::move(route)); }
  // "http://127.0.0.1:{preview_port}/{preview_capability}/": a workspace path, each
  // component percent-encoded, appended to it is that file's preview address.
  std::string preview_base() const;
  // Makes new preview capabilities when the workspace is not the one they were made for.
  void refresh_preview() const;
  // The capability that reaches `folder` (components below the workspace) and below,
  // made on first use; the folder a capability reaches, or null for none.
  std::string preview_scope(const std::vector<std::string>& folder);
  const std::vector<std::string>* preview_folder(std::string_view capability) const;
  // Stops accepting on both listeners; the loop then runs out once open connections end.
  void stop();
};

// Start-up: binds 127.0.0.1:port; then configuration, token, origins, permissions,
// state, routes, wake lock, window timer, start-up lines; then starts accepting.
// Throws (with the port closed again, no connection answered) when the port cannot be
// bound, the configuration cannot be written or the default workspace cannot be
// created.
asio::awaitable<std::shared_ptr<Bridge>> start(ServeOptions opts);

// Runs the bridge on a new event loop on the calling thread until it stops; returns 0.
// Throws what `start` throws.
int serve(const ServeOptions& opts);

// Ends the running task as a stop does and calls `ended` once it has saved what the
// page was shown; at once when no task runs. On the loop (tasks.cc).
void end_task(Bridge& b, std::function<void()> ended);

// The way out, from another thread: ends the task of the bridge that `serve` runs, as a
// stop does, and waits up to `limit` for it to have saved what the page was shown (its
// commands are ended on the way). True when nothing is left unsaved (no bridge runs, or
// the task has saved); false when the time ran out.
bool wind_down(std::chrono::milliseconds limit);

// The login step shared by the page's setup and login and by the command line's login:
// normalises and checks the address, logs in (registering the account when the control
// plane does not know it), then stores the account in config.json in one write, with
// the `extra` members. Gives the control plane's login reply. Throws HttpError (400 for
// an address that is not http:// or https://, 401 when the login fails). On the loop
// (account.cc).
asio::awaitable<Json> _save_login(std::string server, std::string email, std::string password,
                                  Json extra = Json::object());

// Route groups, each in its own file.
void register_task_routes(Bridge& b);
void register_account_routes(Bridge& b);
void register_file_routes(Bridge& b);
void register_ext_routes(Bridge& b);
void register_info_routes(Bridge& b);
void register_undo_routes(Bridge& b);
// The background programs' list, and the user's stop (processes.cc).
void register_process_routes(Bridge& b);
// Makes the preview capability and binds the preview listener on a free port of
// 127.0.0.1. Throws boost::system::system_error when no port can be bound.
void start_preview(Bridge& b);
// Also opens the conversation that was open when the app last ended; before the task
// routes, which run every task on it.
void register_conversation_routes(Bridge& b);
// A long operation's progress, shown by GET /local/progress under `kind` from
// construction to destruction (both on the loop). The reporter may be called from any
// thread: it posts the text to the loop, where it lands only while the note lives.
class ProgressNote {
 public:
  ProgressNote(Bridge& b, std::string kind, std::string first);
  ~ProgressNote();
  ProgressNote(const ProgressNote&) = delete;
  ProgressNote& operator=(const ProgressNote&) = delete;
  std::function<void(const std::string&)> reporter() const;

 private:
  Bridge& b_;
  std::string kind_;
  std::shared_ptr<bool> live_;
};

// The tools that run commands and files on the current workspace: the settings' command
// time limit and sandbox (config.json's "sandbox", "sandbox_write_paths",
// "sandbox_network") as `cfg` holds them.
tools::LocalTools command_tools(const Bridge& b, const Json& cfg);
// The route that runs a command the sandbox refused once more outside it (sandbox.cc).
void register_sandbox_routes(Bridge& b);

// The reply to a file run asked for with live output: an event stream (live.cc).
// HttpError 400 for a path that cannot be run, before the stream begins.
Response run_file_live(tools::LocalTools t, std::string path);
// Opens the page as an interface window 1.5 s from now on a thread of its own.
void schedule_open_window(const std::string& url);

// Reply helpers for the guards, shared with routes that check by hand.
bool token_matches(const Bridge& b, std::string_view given);

}  // namespace orvantis::bridge
