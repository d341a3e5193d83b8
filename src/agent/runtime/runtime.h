// The agent runtime: the turn loop of one task (`Runtime`) and the conversation that all
// tasks of a process continue (`Session`), plus `describe_tool`, the one-line label of a
// tool call. The runtime joins the control-plane client, the local tools, the skill
// library and the MCP manager; it may call those modules and the configuration store.
//
// Thread: everything runs on the bridge's event loop. `on_event` is called synchronously
// there and must not wait; the approver is awaited. Cancelling `run` (a stopped task)
// reaches whatever it waits for — the control-plane stream, an approval, a running
// command, an MCP reply — and passes out of `run` untouched.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/mcp/mcp.h"
#include "agent/tools/tools.h"
#include "common/error.h"
#include "common/json.h"

namespace orvantis::runtime {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

ORVANTIS_DEFINE_ERROR(RuntimeError_);

// One conversation: its id (seen by the control plane) and its items, oldest first.
class Session {
 public:
  // An empty id makes a new random one (16 hex digits of a version-4 UUID); null or
  // empty items make an empty list.
  explicit Session(std::string id = "", Json items = nullptr);

  std::string id;
  Json items;  // array

  // sessions/{id}.json
  stdfs::path path() const;
  // Creates the sessions folder and rewrites the file (one line, private, atomic).
  // Throws std::filesystem::filesystem_error.
  void save() const;
  // Reads a saved session; tool calls that it holds without an answer (the process
  // ended in the middle of a turn) are answered as not run. Throws RuntimeError_
  // "找不到会话：{id}" when there is no file, RuntimeError_ "会话文件已损坏：{id}" for a
  // file that is not JSON or nests too deep.
  static Session load(const std::string& session_id);

  // Gives every `function_call` item that has no `function_call_output` yet an output
  // saying it was not run and why (`output`), placed after its turn's calls and
  // outputs. A model API refuses a conversation with a call left unanswered. Returns how
  // many were added.
  int answer_open_calls(const std::string& output);
};

// The outputs of calls that did not run, by why they did not.
inline constexpr const char* NOT_RUN_STOPPED = "用户停止了任务，这一步没有执行。";
inline constexpr const char* NOT_RUN_INTERRUPTED = "任务中断了，这一步没有执行。";
std::string not_run_failed(const std::string& failure);

// The plain-language label of a tool call, as the page shows it.
std::string describe_tool(std::string_view name, const Json& args);

// Tool names that are asked about before they run (besides every "mcp__" name).
bool needs_approval(std::string_view name);

struct RuntimeOptions {
  std::optional<stdfs::path> workspace;  // the current folder when absent
  std::string permissions = "restricted";
  std::string model;                     // the configuration's model when empty
  long long max_turns = 40;
  int command_timeout = 300;
  mcp::Limits mcp_limits;
};

class Runtime {
 public:
  using EventCallback = std::function<void(const Json&)>;
  // Answers true to allow the call. May throw; the call is then refused.
  using Approver = std::function<asio::awaitable<bool>(std::string name, Json args)>;

  // Loads the configuration. Throws RuntimeError_ "还没有登录，…" when the server or the
  // token is missing.
  explicit Runtime(RuntimeOptions opts);
  ~Runtime();

  EventCallback on_event;
  Approver approver;

  // Starts the configured MCP servers one after another, then emits one warn event per
  // server that failed, in mcp.json order.
  asio::awaitable<void> setup();
  // Stops the MCP servers. Never fails.
  asio::awaitable<void> close();

  Json declarations() const;
  std::string system_prompt() const;
  // Runs one tool call (asking the approver where needed) and gives its output text.
  asio::awaitable<std::string> _dispatch(std::string name, Json args);
  // Runs the task's turns on `session`. Throws RuntimeError_ when the task fails. However
  // it ends, no call of the session is left without an output (a stop or a failure
  // answers the calls it kept from running).
  asio::awaitable<void> run(std::string prompt, Session& session);

  const stdfs::path& workspace() const { return workspace_; }

 private:
  void emit(const Json& event);
  asio::awaitable<void> run_turns(std::string prompt, Session& session);

  Json cfg_;
  stdfs::path workspace_;
  std::string permissions_;
  std::string model_;
  long long max_turns_;
  tools::LocalTools local_;
  std::unique_ptr<mcp::MCPManager> mcp_;
  std::string running_call_;  // call_id of the tool call under way
  std::string skill_index_;
};

}  // namespace orvantis::runtime
