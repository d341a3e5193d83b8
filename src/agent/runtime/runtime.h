// The agent runtime: the turn loop of one task (`Runtime`), the conversation that tasks
// continue (`Session`), the list of saved conversations with what the page showed of
// each (`Conversations`, `DisplayLog`), plus `describe_tool`, the one-line label of a
// tool call. The runtime joins the control-plane client, the local tools, the skill
// library and the MCP manager; it may call those modules and the configuration store.
//
// Thread: everything runs on the bridge's event loop, except `search_conversations`,
// which reads files and belongs on the worker pool. `on_event` is called synchronously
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
#include <vector>

#include "agent/mcp/mcp.h"
#include "agent/tools/tools.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/json.h"

namespace orvantis::checkpoints {
class TaskRecorder;
}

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
  // Creates the sessions folder and rewrites the file (one line, private, atomic: one
  // write, one fsync, one rename). Throws RuntimeError_ (`save_failure`) when it cannot.
  void save() const;
  // The same, with the writing done on the worker pool: the loop only makes the text.
  // Resumes on the loop once the file is written, so a later save can never be
  // overtaken by this one; when cancelled meanwhile it then throws operation_aborted.
  asio::awaitable<void> save_off_loop() const;
  // True when the file holds the items as they are now (they are only ever added to).
  bool saved_as_is() const { return saved_items_ == items.size(); }
  // True once this session was written or read from its file.
  bool on_disk() const { return saved_items_ != NEVER || loaded_; }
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

 private:
  static constexpr std::size_t NEVER = static_cast<std::size_t>(-1);
  mutable std::size_t saved_items_ = NEVER;  // how many items the file holds
  bool loaded_ = false;
};

// The folder beside the sessions that holds, per conversation, what the page showed
// ({id}.jsonl) and its searchable text ({id}.txt); the list of all conversations is
// conversations.json beside it. Session files themselves stay as they are.
stdfs::path conversations_dir();
// Letters, digits, "-" and "_", at most 64: an id that names a file in those folders
// and nothing outside them.
bool valid_conversation_id(const std::string& id);

// What the list of conversations shows of one.
struct ConversationInfo {
  std::string id;
  std::string title;      // the start of the first prompt, or the name the user gave it
  bool titled = false;    // the user named it; later prompts leave the title alone
  long long updated = 0;  // last change, milliseconds since 1970
  long long size = 0;     // bytes of the session file: what every turn sends again
  long long mtime = 0;    // the session file's time as last seen, to notice outside changes
  bool damaged = false;   // the session file cannot be read; it is never written over
};

// A search hit: the conversation and a short piece of text around the first match
// (empty when only the title matched).
struct ConversationHit {
  ConversationInfo info;
  std::string snippet;
};

// The list of conversations, kept in memory and mirrored in conversations.json
// so that listing never reads the conversations themselves. Owned by the bridge's loop;
// only `search` (a free function over a copy) runs elsewhere. Another program on the
// same home (a command-line run beside the app) keeps a list of its own in the same
// file: each write, under the lock of conversations.lock, first takes in what the other
// wrote since (conversations it has not seen, and newer states of ones it has), so
// neither drops the other's.
class Conversations {
 public:
  // Reads the index and brings it in step with the sessions folder: session files it
  // does not list are read once (their title taken, a file that cannot be read marked
  // damaged), and so is the open conversation's when its size or time changed (the
  // process ended during a task); entries whose file is gone are dropped. A missing or
  // unreadable index is rebuilt the same way. Never throws.
  static Conversations open();

  // Newest first.
  const std::vector<ConversationInfo>& all() const { return entries_; }
  const ConversationInfo* find(const std::string& id) const;

  // The conversation that was open when the index was last written ("" for none). The
  // file is written only when the change could matter to a start: see set_current.
  const std::string& current() const { return current_; }
  void set_current(const std::string& id);

  // A prompt is about to go out on `session`: it shows in the list at once, titled
  // after its first prompt unless it has a title.
  void started(const Session& session, const std::string& prompt);
  // The session file was written: size and time from the file, title from its first
  // prompt unless the user named it.
  void saved(const Session& session);
  // Throws RuntimeError_ "找不到这个对话" for an unknown id.
  void rename(const std::string& id, const std::string& title);
  // Removes the conversation's files (`remove_conversation_files`) and its entry. Throws
  // RuntimeError_ for an unknown id, std::filesystem::filesystem_error when a file
  // cannot be removed (the entry then stays while its session file does).
  void remove(const std::string& id);
  // Marks a conversation whose file turned out unreadable.
  void mark_damaged(const std::string& id);

 private:
  void write();  // never throws; a failed write is logged and retried on the next change
  // Takes in the entries another program wrote to the index since this one last read
  // or wrote it. Under the index lock.
  void merge_written_elsewhere();
  void sort();
  ConversationInfo& entry(const std::string& id);

  std::vector<ConversationInfo> entries_;
  std::string current_;
  std::optional<std::pair<long long, long long>> index_seen_;  // size and time of the index as last read or written
};

// A task's hold on one conversation against the other programs on the same home (the
// app and command-line runs), so that two tasks never write the same conversation at
// once: the lock of conversations/{id}.lock, taken without waiting and given back when
// the returned lock goes. nullopt when another program holds it. Throws
// std::filesystem::filesystem_error when the lock file cannot be made.
std::optional<fs::FileLock> claim_conversation(const std::string& id);

// The session file's size and modification time as they are now (nullopt when there is
// no such file): compared with an earlier look, it tells that another program wrote
// the conversation meanwhile.
struct FileStamp {
  long long size = 0;
  long long mtime = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> session_stamp(const std::string& id);

// Removes every file of the conversation `id` (session, display log, search text), the
// ones that are there; the session file last, and only once the others are gone.
// Throws std::filesystem::filesystem_error when one cannot be removed.
void remove_conversation_files(const std::string& id);

// Conversations whose title or text holds `query` (ASCII letters compared without
// case), in the order given, at most `limit`. Reads the text files: blocking, for the
// worker pool.
std::vector<ConversationHit> search_conversations(std::vector<ConversationInfo> entries, const std::string& query,
                                                  std::size_t limit);

// What the page showed of a conversation, one event per line: the user's prompts
// ({"type": "user", "text"}), the task events as the page received them, and the end of
// each task ({"type": "end"}). Entries are only ever appended.
class DisplayLog {
 public:
  // The saved entries of `id`; a torn last line (the process ended while writing) is
  // skipped. Empty when there is no log.
  static Json read(const std::string& id);
  // The log of a conversation that was recorded before logs were kept, from its items:
  // prompts, reply text, tool calls and their outputs.
  static Json from_items(const Json& items);

  explicit DisplayLog(std::string id, Json entries = Json::array());

  const Json& entries() const { return entries_; }
  // Adds an event; text that follows text is joined to it, as the page joins it.
  void add(const Json& event);
  // Writes the entries that can no longer change (all of them when `all`, else all but
  // a trailing text), and their text to the search file. Never throws: a failure is
  // logged, and the entries stay to be written by the next flush (each append goes in
  // whole or not at all, so nothing is torn or written twice). Gives the failure as the
  // user reads it (`save_failure`) when the log could not be written.
  std::optional<std::string> flush(bool all);

 private:
  std::string id_;
  Json entries_;
  std::size_t written_ = 0;
};

// "对话没能保存：" and what to do about the failure `e` of writing a conversation's
// files, in the user's words (a full disk says so); the technical text is left out.
std::string save_failure(const std::exception& e);

// The outputs of calls that did not run, by why they did not.
inline constexpr const char* NOT_RUN_STOPPED = "用户停止了任务，这一步没有执行。";
inline constexpr const char* NOT_RUN_INTERRUPTED = "任务中断了，这一步没有执行。";
std::string not_run_failed(const std::string& failure);

// The plain-language label of a tool call, as the page shows it. An edit is counted in
// lines: from `change` (a prepared change's view, see tools::FileChange) when given,
// else from its two texts.
std::string describe_tool(std::string_view name, const Json& args, const Json& change = nullptr);

// Tool names that are asked about before they run (besides every "mcp__" name).
bool needs_approval(std::string_view name);

struct RuntimeOptions {
  std::optional<stdfs::path> workspace;  // the current folder when absent
  std::string permissions = "restricted";
  std::string model;                     // the configuration's model when empty
  long long max_turns = 40;
  int command_timeout = 300;
  tools::SandboxSettings sandbox;
  mcp::Limits mcp_limits;
  // The application's background programs: offered to the model with their three
  // tools and named in the system prompt; their start and end events go out with the
  // task's while it runs. None: the tools are not offered.
  std::shared_ptr<tools::Processes> processes;
};

class Runtime {
 public:
  using EventCallback = std::function<void(const Json&)>;
  // Answers true to allow the call. May throw; the call is then refused. `change` is
  // what a call that changes files will change (the view of tools::FileChange), null
  // for other calls.
  using Approver = std::function<asio::awaitable<bool>(std::string name, Json args, Json change)>;

  // Loads the configuration. Throws RuntimeError_ "还没有登录，…" when the server or the
  // token is missing.
  explicit Runtime(RuntimeOptions opts);
  ~Runtime();

  EventCallback on_event;
  Approver approver;
  // Awaited after each event of the control-plane stream has been passed on, when set:
  // whoever takes the events holds the reading of the stream here while it is behind,
  // so a flood slows the server instead of piling up. Cancelling it cancels the task.
  // `more` tells that the next event has already been read and follows at once, so the
  // events passed on may be held back to go out together; each run of them ends with a
  // call with `more` false. Every event of the stream is followed by a call.
  std::function<asio::awaitable<void>(bool more)> pace;

  // Reads the skills folder (on a worker) for the whole task, starts the configured MCP
  // servers one after another, then emits one warn event per server that failed, in
  // mcp.json order. `run` does it when it was not done before.
  asio::awaitable<void> setup();
  // Stops the MCP servers. Never fails.
  asio::awaitable<void> close();

  Json declarations() const;
  std::string system_prompt() const;
  // Runs one tool call (asking the approver where needed) and gives its output text.
  // A command's output goes out while it runs as "tool_output" events carrying
  // `call_id`: {parts, skipped} a few times a second, then {done, sizes, cut}. A call
  // that changes files is worked out first (on the worker pool), the approver is shown
  // that change, and exactly that change is applied, unless the file changed meanwhile;
  // the change applied is then the `change` of the call's "tool_result" event.
  asio::awaitable<std::string> _dispatch(std::string name, Json args, std::string call_id = "");
  // Runs the task's turns on `session`. Throws RuntimeError_ when the task fails. However
  // it ends, no call of the session is left without an output (a stop or a failure
  // answers the calls it kept from running), and reply text the page was shown is in the
  // session: a turn cut short keeps what it said so far as an assistant message. The
  // prompt goes into the session first; a session that was never written is written
  // with it before anything else happens. The workspace is checkpointed before the
  // task, after every call that may change files ("checkpoint" events) and at its end
  // (a "changes" event when files changed); a stopped or failed task's last checkpoint
  // is taken on the worker pool after `run` has passed the stop or failure on.
  asio::awaitable<void> run(std::string prompt, Session& session);

  const stdfs::path& workspace() const { return workspace_; }

 private:
  void emit(const Json& event);
  asio::awaitable<void> run_turns(Session& session);
  void keep_shown_text(Session& session);

  Json cfg_;
  stdfs::path workspace_;
  std::string permissions_;
  std::string model_;
  long long max_turns_;
  tools::LocalTools local_;
  std::shared_ptr<tools::Processes> processes_;
  std::unique_ptr<mcp::MCPManager> mcp_;
  std::string running_call_;  // call_id of the tool call under way
  Json applied_change_;       // what the last call changed in files, for its result event
  bool set_up_ = false;
  std::string unsaved_text_;  // reply text of the turn under way that no item holds yet
  // Checkpoints of the workspace before the task and after each step that may change
  // files; null between tasks.
  std::shared_ptr<checkpoints::TaskRecorder> recorder_;
  std::string skill_index_;
  Json skill_declarations_ = Json::array();
};

}  // namespace orvantis::runtime
