// Checkpoints of the workspace: the state of its files recorded before each task and
// after every step that may change files, so that a task or a step can be taken back
// (and the taking back undone again). Each workspace has a content-addressed store of
// its own under the app's home folder (checkpoints/<hash of the workspace path>/); the
// engine behind it links libgit2 and lives in a module opened by the first checkpoint
// (engine.h). A build without that module reports checkpoints as unavailable.
//
// Never read, written, moved or locked: the workspace's own `.git`, any SKIP_DIRS
// folder. Files over a size limit are left out and listed. A restore writes only
// inside the workspace and never through a symbolic link.
//
// Per conversation a journal (checkpoints/journal/<conversation>.json) records which
// checkpoints belong to which task and step and the restores made, so that undo works
// after a restart and from a conversation reopened from the history.
//
// This module calls the configuration store and the common helpers only.
// Thread: `Store` and `Journal` block (disk, hashing) and belong on the worker pool;
// a store serialises its own callers. `TaskRecorder` runs on the bridge's loop and
// sends the blocking part to the worker pool; cancelling its awaits leaves the work in
// the pool to finish, its result dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/checkpoints/engine.h"
#include "common/error.h"
#include "common/json.h"

namespace orvantis::checkpoints {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

ORVANTIS_DEFINE_ERROR(CheckpointError);

using engine::Change;
using engine::Plan;
using engine::Skipped;
using engine::Snapshot;

struct Limits {
  std::uint64_t max_file_bytes = 20ull << 20;  // checkpoint_max_file_mb
  std::uint64_t max_bytes = 2ull << 30;        // checkpoint_max_mb: the store's cap, and the largest workspace
  long long max_age_days = 30;                 // checkpoint_max_age_days
  std::size_t max_count = 2000;                // checkpoint_max_count, per workspace
  bool enabled = true;                         // checkpoints: false turns them off

  // From the configuration's members named above; absent or invalid ones keep the defaults.
  static Limits from_config(const Json& cfg);
};

// <home>/checkpoints
stdfs::path root_dir();
// The store folder of a workspace (absolute, links resolved).
stdfs::path store_dir(const stdfs::path& workspace);

// True when the engine module can be opened; `why` says why not.
bool available(std::string* why = nullptr);

// A restore carried out: what the plan did, the checkpoint taken just before (the
// point a redo goes back to) and just after.
struct Restored {
  Plan plan;
  std::string before;
  std::string after;
};

// The store of one workspace. Blocking; any thread; calls are serialised.
class Store {
 public:
  // The store of `workspace`, shared by every caller in the process. Throws
  // CheckpointError when the engine is unavailable or the store cannot be opened.
  static std::shared_ptr<Store> open(const stdfs::path& workspace, const Limits& limits);

  const stdfs::path& workspace() const { return workspace_; }

  // Records the workspace; a workspace larger than the cap gives `too_large` and no id.
  // Throws CheckpointError "工作目录不存在…" when the folder is gone.
  Snapshot take(const std::string& label);
  // The files that differ between two checkpoints, with unified diffs when `patches`.
  // Throws CheckpointError "找不到这个检查点…".
  std::vector<Change> changes(const std::string& from, const std::string& to, bool patches);
  // What a restore to `target` would do now; `expected` (may be empty) is the state the
  // workspace should be in, and files that differ from it are named in changed_since.
  Plan preview(const std::string& target, const std::string& expected);
  // Restores `target`: a checkpoint of the workspace as it is, the plan carried out,
  // then a checkpoint of the result.
  Restored restore(const std::string& target, const std::string& expected, const std::string& label);
  bool has(const std::string& id);
  // Age, count and size pruning with a repack; gives the store's size in bytes.
  std::uint64_t maintain();

 private:
  Store(stdfs::path workspace, Limits limits, std::unique_ptr<engine::Engine> engine);
  // Throws CheckpointError with the engine's text for whatever it throws.
  template <class F>
  auto guarded(F&& f) -> decltype(f());

  friend void clear_all();

  stdfs::path workspace_;
  Limits limits_;
  std::mutex mutex_;
  std::unique_ptr<engine::Engine> engine_;
};

// Disk used by every store, and the number of workspaces. Blocking.
struct Usage {
  std::uint64_t bytes = 0;
  std::size_t workspaces = 0;
};
Usage usage();
// Removes every store and journal ("清理"). Blocking. Throws CheckpointError when a
// folder cannot be removed.
void clear_all();

// The record of one conversation's checkpoints:
// {"workspace", "tasks": [{"id", "prompt", "started", "before", "after", "count",
//   "steps": [{"call_id", "name", "label", "before", "after"}]}],
//  "restores": [{"id", "to", "before", "after", "time", "counts": {...}}]}
class Journal {
 public:
  // The conversation's journal, empty when there is none or it cannot be read. Blocking.
  static Journal load(const std::string& conversation);
  explicit Journal(std::string conversation = "", Json data = nullptr);

  const std::string& conversation() const { return conversation_; }
  Json& data() { return data_; }
  const Json& data() const { return data_; }
  std::string workspace() const;

  // The task and step a checkpoint starts, and the state the workspace should be in
  // since then (the end of that task, or of that restore); null when unknown.
  struct Target {
    std::string expected;
    std::string task;     // task id, or ""
    std::string call_id;  // step, or ""
    std::string restore;  // a restore's own "before" (a redo), or ""
    std::string prompt;
  };
  std::optional<Target> find(const std::string& checkpoint) const;

  // Writes the file (private, atomic). Blocking. Never throws; a failure is logged.
  void save() const;

 private:
  std::string conversation_;
  Json data_;
};

// Checkpoints of one task on the open conversation, driven by the runtime. On the loop.
// A workspace the store refuses (too large, unavailable) turns the recorder off with one
// "checkpoint_note" event, which the page shows; a task never fails for its checkpoints.
class TaskRecorder {
 public:
  using Emit = std::function<void(const Json&)>;
  TaskRecorder(stdfs::path workspace, std::string conversation, Emit emit);

  // The checkpoint before the task.
  asio::awaitable<void> begin(const std::string& prompt);
  // The checkpoint after a call of a tool that may change files; emits {"type":
  // "checkpoint", "call_id", "task", "before", "after", "changed"}.
  asio::awaitable<void> step(const std::string& call_id, const std::string& name, const std::string& label);
  // The checkpoint at the end; emits {"type": "changes", "task", "before", "after",
  // "count"} when files changed; then prunes the store. Safe to call once only.
  asio::awaitable<void> finish();
  // The same without events, for a task that was stopped or failed: blocking; run it
  // detached on the worker pool.
  static void finish_quietly(std::shared_ptr<TaskRecorder> self);

  bool active() const { return store_ != nullptr; }

 private:
  void fail(const std::string& why);
  Snapshot take(const std::string& label);

  stdfs::path workspace_;
  Emit emit_;
  std::shared_ptr<Store> store_;
  Json journal_data_;
  std::string conversation_;
  std::string task_;
  std::string last_;  // latest checkpoint of this task
  bool finished_ = false;
};

// True for tool names whose calls may change files: every tool but those that only look.
bool may_change_files(const std::string& tool);

}  // namespace orvantis::checkpoints
