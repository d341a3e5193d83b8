// Local tools: what the model may do on this machine, bound to one workspace folder.
// `LocalTools` owns the path rule that confines every file operation to the workspace
// (`resolve`), the six tools offered to the model (`run_command`, `read_file`,
// `write_file`, `list_files`, `delete_file`, `edit_file`) and `dispatch`, the one entry
// through which the agent loop runs a tool call, plus the browsing operations the bridge
// uses for the page (`walk_files`, `zip_all`, `read_for_view`, `run_file`). `risk_level`
// classifies a tool call for the approval rule. The calls that change files are worked
// out before they are applied (`prepare_change`): what they will change, as the approval
// and tool cards show it, and what the file was when that was seen, so that a file
// changed meanwhile is not written over (`apply_change`). Programs the model leaves
// running in the background (`Processes`, with the tools `start_process`,
// `process_output` and `stop_process`) are started the way commands are, but belong to
// their owner, not to a call. This module calls only the
// common helpers (text, paths, child processes), the diff module and, through the
// archive packer module, libzip.
//
// Thread: everything runs on the caller's thread. The file operations block; the
// asynchronous ones (`run_command`, `run_file`, `dispatch`) are awaitables on the
// bridge's event loop and suspend while their child runs. A `LocalTools` holds no open
// files, processes or caches; callers build a fresh one whenever they need it, and it
// must outlive every awaitable started from it.
//
// Errors: `ToolError` carries the user-facing message; other failures (file-system
// errors, bad argument types) are thrown as they are. Cancellation of an awaitable
// (boost::system::system_error with operation_aborted) is never caught here: it ends the
// running child's whole process group, reaps it and passes on to the caller.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/process.h"
#include "platform/platform.h"

namespace orvantis::tools {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

ORVANTIS_DEFINE_ERROR(ToolError);

inline constexpr bool IS_WINDOWS = platform::IS_WINDOWS;

// Largest file, in bytes, that `read_file` returns.
inline constexpr std::uintmax_t MAX_INLINE = 400000;
// Most characters kept of each output stream of a command or a file run.
inline constexpr std::size_t OUTPUT_LIMIT = 24000;

// Most bytes of text one live update carries (see `LiveOutput`).
inline constexpr std::size_t LIVE_BATCH = 16384;

// Entry names that listings, walks and the archive leave out.
inline constexpr std::array<std::string_view, 7> SKIP_DIRS = {
    ".git", ".venv", ".cache", ".mypy_cache", "venv", "__pycache__", "node_modules"};

// Lower-case texts that refuse a command outright (plain substrings, tested in order).
extern const std::array<std::string_view, 13> DENY;

// Lower-case texts that make a shell command "danger" (plain substrings).
extern const std::array<std::string_view, 69> DANGER_PATTERNS;

// Files larger than this many bytes are shown as a one-line summary, not line by line.
inline constexpr std::uintmax_t DIFF_LIMIT = 1 << 20;
// Most bytes of diff text one change carries to the page (and to the conversation's
// record); past it the text ends at a whole line and says how many lines it left out.
// A full rewrite of a file just under DIFF_LIMIT fits whole.
inline constexpr std::size_t DIFF_TEXT_LIMIT = 512 * 1024;
// Largest file, in bytes, that `edit_file` changes.
inline constexpr std::uintmax_t EDIT_LIMIT = 8 << 20;

// Tool names that only look at things.
inline constexpr std::array<std::string_view, 4> READ_ONLY_TOOLS = {"read_file", "list_files", "read_skill",
                                                                    "process_output"};

// Where a command would run, for the rules on what it writes: the folder it starts in
// (empty when not known) and whether the local tools are confined to it; and whether
// the shell reads cmd.exe syntax (as on Windows) besides the POSIX one.
struct RiskContext {
  stdfs::path workspace;
  bool confined = true;
  bool cmd_syntax = IS_WINDOWS;
};

// "safe", "modify" or "danger" for a tool call, from its name and arguments and the
// setting it would run in. A shell command is read the way a shell reads it; see
// risk.cc for the rules. Never throws; reads nothing.
std::string risk_level(std::string_view name, const Json& args, const RiskContext& where = {});

// How a file is run, by its lower-cased suffix. `argv[0]` names the program; a name
// beginning with "@" is found by a rule of its own (see `runnable_with`); the other
// items go before the file's path.
struct Runner {
  std::string_view suffix;
  std::vector<std::string> argv;
};
extern const std::vector<Runner> RUNNERS;

// The argument vector (program first, without the file) that runs `file`, or nullopt
// when its suffix has no runner or the runner's program is not installed.
std::optional<std::vector<std::string>> runnable_with(const stdfs::path& file);

// One listed file of the workspace.
struct WalkEntry {
  std::string path;        // relative to the workspace, with the platform's separator
  std::uintmax_t size = 0;  // bytes
  std::int64_t mtime = 0;  // seconds since the Unix epoch, fraction cut off
};
// {"path", "size", "mtime"} in that order.
Json to_json(const WalkEntry& e);

// Outcome of `run_file`.
struct RunResult {
  int exit_code = 0;
  std::string out;
  std::string err;
};
// {"exit_code", "stdout", "stderr"} in that order.
Json to_json(const RunResult& r);

// A call of `write_file`, `edit_file` or `delete_file`, worked out but not yet applied.
// `view` is what the cards show of it:
//   {"kind": "create" | "modify" | "delete" | "same", "path", "added", "removed",
//    "diff": unified text from the first "@@" (CR of CR LF ends left out, invalid UTF-8
//    as U+FFFD), "lines": lines of the whole diff text, and "cut": lines left out past
//    DIFF_TEXT_LIMIT (absent when none)}
// or, instead of "diff", "summary": one line for a binary file or one over DIFF_LIMIT;
// a deletion carries "size" and, for a text file, "line_count" and "head" (its first
// lines), for a folder "folder": true, "files" and "head" (the first paths in it).
struct FileChange {
  std::string tool;
  std::string path;                    // as the call gave it
  Json view;                           // null when `failure` is set
  std::optional<std::string> failure;  // the call's result when it cannot be applied
  // What applying needs: the resolved target, its fingerprint when `view` was made
  // (empty: nothing was there), the bytes to write (none for a deletion) and the result.
  stdfs::path target;
  std::string base;
  std::optional<std::string> bytes;
  std::string done;
};

// True for the tools that `prepare_change` handles.
bool changes_files(std::string_view name);

// The workspace archive, written to a private temporary file that the caller owns and
// must delete (the bridge serves it with remove_file_after).
struct Archive {
  stdfs::path file;
  std::size_t entries = 0;
};

// Hears a running child's output as it is read: raw bytes, stdout and stderr in the
// order they arrived (`err` tells which), also the part beyond what the result keeps.
// Called on the loop; must not wait.
using OutputFn = std::function<void(bool err, std::string_view bytes)>;

// A running child's output as the page sees it while it runs. Raw chunks go in as they
// are read; pieces of text come out through `flush` a few times a second at most. Each
// stream is decoded on its own (a character split between two reads waits for its
// rest; invalid bytes become U+FFFD), and one flush carries at most LIVE_BATCH bytes:
// of a flood, the latest part, with the bytes passed over counted. So memory and the
// page's traffic stay flat however much the child prints.
// Thread: the loop of `ex`; `flush` is called there and must not wait.
class LiveOutput {
 public:
  // `parts`: [{"stream": "stdout" or "stderr", "text": ...}] in order; `skipped`: bytes
  // passed over since the previous flush.
  using Flush = std::function<void(Json parts, std::uint64_t skipped)>;
  LiveOutput(asio::any_io_executor ex, Flush flush,
             std::chrono::milliseconds every = std::chrono::milliseconds(250));
  ~LiveOutput();  // flushes nothing more
  LiveOutput(const LiveOutput&) = delete;
  LiveOutput& operator=(const LiveOutput&) = delete;

  void feed(bool err, std::string_view bytes);
  // A callback that feeds this object; valid while it lives.
  OutputFn sink();
  // Flushes what is still pending and stops; later feeds are only counted.
  void finish();

  // What the child wrote to one stream in all: bytes, and characters (code points of
  // the UTF-8 it wrote; each invalid byte counts as one).
  std::uint64_t bytes(bool err) const;
  std::uint64_t chars(bool err) const;
  // {"sizes": {"stdout": bytes, "stderr": bytes}, "cut": [streams longer than
  // OUTPUT_LIMIT characters, whose rest the result left out]}.
  Json summary() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// How the commands and file runs are sandboxed when permissions are not "full" (see
// `LocalTools::sandbox`). `write_paths` are folders they may also write beneath, each
// absolute or beginning with "~"; missing ones are skipped. Off unless asked for: the
// bridge always passes the settings of config.json, where it is on by default.
struct SandboxSettings {
  bool enabled = false;
  std::vector<std::string> write_paths;
  bool network = true;
};

// The line added to the result of a command that failed on a permission error in the
// sandbox, before the list of writable folders.
inline constexpr std::string_view SANDBOX_REFUSED = "命令在沙箱里运行，只能写工作目录和临时目录：";

// How far the packing of the workspace archive has got: files and bytes so far.
using ZipProgress = std::function<void(std::size_t files, std::uintmax_t bytes)>;

class Processes;

class LocalTools {
 public:
  // Resolves `workspace` fully (absolute, every symbolic link followed); the folder need
  // not exist. `permissions` "full" lifts the confinement; any other value confines.
  // Throws std::invalid_argument for a path holding a NUL byte.
  explicit LocalTools(const stdfs::path& workspace, std::string permissions = "restricted",
                      int command_timeout = 300, SandboxSettings sandbox = {});

  const stdfs::path& workspace() const { return workspace_; }
  const std::string& permissions() const { return permissions_; }
  int command_timeout() const { return command_timeout_; }

  // The sandbox a command or file run gets: nullopt when permissions are "full", the
  // settings turn it off, or the system has none. Otherwise writes go only beneath the
  // folders of `writable_roots` (and the null and terminal devices).
  std::optional<process::Sandbox> sandbox() const;
  // The workspace, the system's temporary folder (TMPDIR, else /tmp) and the existing
  // folders of the settings' `write_paths`, each fully resolved, without repeats.
  std::vector<stdfs::path> writable_roots() const;
  // What the page is told: {"active", "kind", "abi"} and, when active, "writable" and
  // "network" (whether TCP is allowed), or, when not, "reason".
  Json sandbox_state() const;
  // One line for the model saying where its commands may write; empty when they are
  // not sandboxed.
  std::string sandbox_prompt_line() const;

  // The six tool declarations for the model, in the order run_command, read_file,
  // write_file, list_files, delete_file, edit_file.
  Json declarations() const;

  // Expands a leading tilde, joins a relative path to the workspace, then resolves it
  // fully (links followed on the part that exists, "." and ".." applied). Unless
  // permissions are "full", throws ToolError when the result is neither the workspace
  // nor below it.
  // Throws std::invalid_argument for a NUL byte, filesystem_error for a link loop.
  stdfs::path resolve(std::string_view raw) const;

  // Opens a path that `resolve` gave beneath the workspace (unless permissions are
  // "full"), so that a link swapped in after `resolve` cannot lead out of it.
  // ToolError when the path now leads out of the workspace; std::system_error as
  // open(2) fails otherwise (ENOENT for a missing file).
  fs::File open_resolved(const stdfs::path& resolved, int flags, unsigned mode = 0666) const;

  // The file's text (invalid UTF-8 as U+FFFD, line ends as LF). ToolError when it is
  // not a regular file or larger than MAX_INLINE bytes.
  std::string read_file(std::string_view path) const;
  // Creates the missing parent folders and writes `content`; "已写入 {target}（{n} 字符）".
  // ToolError when the target is a folder.
  std::string write_file(std::string_view path, std::string_view content) const;
  // One line per entry, folders first, SKIP_DIRS left out; "(空目录)" when empty.
  std::string list_files(std::string_view path = ".") const;
  // Removes a file, or a folder with everything inside it. ToolError when nothing is
  // there or when asked to remove the workspace itself.
  std::string delete_file(std::string_view path) const;

  // Replaces `old_text` in the file by `new_text`: the one place it occurs, or every
  // place with `replace_all`. The texts are matched as given and, in a file with CR LF
  // line ends, with their LFs as CR LF, so such a file keeps its line ends. Gives
  // "已修改 {path}：−{a} +{b} 行". ToolError for a missing file, a file that is not UTF-8
  // or larger than EDIT_LIMIT, an empty or unchanged text, and no match or several
  // (saying how many and on which lines).
  std::string edit_file(std::string_view path, std::string_view old_text, std::string_view new_text,
                        bool replace_all = false) const;

  // Works out a write_file, edit_file or delete_file call without touching anything:
  // `failure` holds the call's result text when it cannot be done (missing argument,
  // outside the workspace, no match, …). Reads the file (and walks a folder to be
  // deleted): blocking. Never throws.
  FileChange prepare_change(std::string_view name, const Json& args) const;
  // What the call's result is, once applied. `applied` is false when nothing was done.
  struct Applied {
    std::string output;
    bool applied = false;
  };
  // Applies a prepared change when the target is still as it was when the change was
  // prepared; otherwise nothing is written and the output says that the file changed
  // on disk and must be read again. Never throws.
  Applied apply_change(const FileChange& change) const;

  // Runs one command line in the user's shell inside `cwd` (relative to the workspace)
  // and gives "退出码 {code}" followed by the non-blank outputs, each cut to
  // OUTPUT_LIMIT characters. Its own process group is killed at the time limit (the
  // result then says so) and on cancel (which then passes on). A command that leaves a
  // background process returns once the shell has exited; the background keeps running.
  // Throws ToolError for a refused command, a command or folder holding a NUL byte, or a
  // missing folder; std::system_error when the shell cannot be started.
  // Only the first bytes of each stream that can hold OUTPUT_LIMIT characters stay in
  // memory; the rest is read, counted and dropped. `live`, when set, hears every chunk.
  // Sandboxed as `sandbox()` says unless `outside` (which only the user may ask for); a
  // sandboxed command that fails on a permission error gets the line SANDBOX_REFUSED
  // with the writable folders added to its result.
  asio::awaitable<std::string> run_command(std::string cmd, std::string cwd = ".", OutputFn live = {},
                                           bool outside = false) const;

  // Runs one tool call and gives its result text; every failure becomes a text
  // ("执行失败：…", "执行异常：…", "缺少参数：…", "未知工具：…"). Throws only on cancel.
  // `live` hears a command's output while it runs. The background programs' tools
  // (`start_process`, `process_output`, `stop_process`) act on `processes`, and are
  // unknown without it.
  asio::awaitable<std::string> dispatch(std::string name, Json args, OutputFn live = {},
                                        Processes* processes = nullptr) const;

  // The first `limit` files of the workspace in path order, then newest first. Skipped
  // folders are not entered; unreadable folders are passed over; a link is listed only
  // when `resolve` accepts it (a link out of the workspace is left out unless
  // permissions are "full").
  std::vector<WalkEntry> walk_files(std::size_t limit = 400) const;

  // Packs every walked file (no count limit; links as `walk_files` admits them) with
  // deflate into a new temporary file.
  // Files are streamed in chunks; memory does not grow with the workspace. Throws
  // std::runtime_error when a file vanishes or cannot be read (no file is left behind).
  // `progress`, when set, hears the files and bytes packed so far, on the calling thread.
  Archive zip_all(const ZipProgress& progress = {}) const;

  // The preview record of a file: kind "image", "too_big", "binary" or "text".
  // ToolError when the path is not an existing regular file.
  Json read_for_view(std::string_view path, std::uintmax_t limit = 300000) const;

  // Runs a file with the runner for its suffix, in the workspace folder, for at most
  // `timeout` seconds (then exit code 124 and a time-out text). Kills the run's process
  // group on cancel, which then passes on. ToolError for a path holding a NUL byte, a
  // missing file or no runner.
  // `live`, when set, hears every chunk of output; memory holds only what the result keeps.
  asio::awaitable<RunResult> run_file(std::string path, int timeout = 60, OutputFn live = {}) const;

 private:
  ToolError outside() const;
  // True for a path that `resolve` accepts (the walk's rule for links).
  std::function<bool(const stdfs::path&)> admits() const;

  stdfs::path workspace_;
  std::string permissions_;
  int command_timeout_;
  SandboxSettings sandbox_;
};

// ---- Programs that keep running

// Most background programs running at once; a start beyond them is refused.
inline constexpr std::size_t MAX_PROCESSES = 8;
// Bytes of a background program's output held in memory: its latest part.
inline constexpr std::size_t PROCESS_KEEP = 256 * 1024;

// The declarations of `start_process`, `process_output` and `stop_process`.
Json process_declarations();

// Programs the model leaves running (a dev server, a watcher): they belong to the
// application, not to the task that started them. Each is started as `run_command`
// starts a command (the same shell, environment, refusals, folder rule and sandbox) in
// a process group of its own, and its whole group ends with it: when its first process
// ends, when it is stopped, and when this object goes. Its output is read all the
// time, both streams in the order they arrive; only the latest PROCESS_KEEP bytes are
// held. An ended program stays listed with its exit code and last output (at most
// MAX_PROCESSES of them, the oldest forgotten first) until it is forgotten.
// The address a program listens on is looked up in the system (platform layer) and,
// where the system cannot tell, read from its output ("http://127.0.0.1:PORT", …).
// Thread: the loop of `ex`; every call is made there.
class Processes {
 public:
  explicit Processes(asio::any_io_executor ex);
  ~Processes();  // ends every running group at once
  Processes(const Processes&) = delete;
  Processes& operator=(const Processes&) = delete;

  // Starts `cmd` in `cwd` as `tools` runs commands and waits a few seconds at most for
  // its start: until it ends, until it listens on a local port, or until a moment after
  // its first output. Gives the result text for the model: its id, whether it still
  // runs (else the exit code), its address and its first output. ToolError when
  // MAX_PROCESSES run already (naming them) and as `run_command` refuses.
  asio::awaitable<std::string> start(const LocalTools& tools, std::string cmd, std::string cwd, std::string name);
  // The output since `since` (a byte offset; by default where the model's last read
  // ended), its latest OUTPUT_LIMIT characters, with the bytes passed over counted,
  // and whether it still runs. ToolError for an unknown id.
  std::string output(const std::string& id, std::optional<std::uint64_t> since);
  // Ends the program's whole group: asked to end, then killed when it has not after a
  // moment. Gives the result text. ToolError for an unknown id.
  asio::awaitable<std::string> stop(std::string id);
  // Stops every running program, without waiting for them.
  void stop_all();
  // Removes an ended program from the list; false when there is no such ended one.
  bool forget(const std::string& id);

  // The programs, oldest first: {"id", "name", "cmd", "cwd", "pid", "started" (ms since
  // 1970), "elapsed_ms", "running", "exit_code" (null while running), "stopped",
  // "address" (null when none), "addresses", "bytes" (output in all), "held" (bytes
  // of it in memory)}. With `since` (id to a byte offset), each also carries "output":
  // {"parts": [{"stream", "text"}], "skipped", "next"}, at most LIVE_BATCH bytes of the
  // latest output after its offset (0 when not given).
  Json list(const std::map<std::string, std::uint64_t>* since = nullptr);
  // Lines for the system prompt naming the running programs; empty when none runs.
  std::string prompt_lines();

  // Hears "process_started" ({id, name, cmd}) and "process_ended" ({id, name,
  // exit_code, stopped}) events, on the loop; gives a number for `unlisten`.
  int listen(std::function<void(const Json&)> hear);
  void unlisten(int id);

  struct Entry;
  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace orvantis::tools
