// The seam between the checkpoints' front (checkpoints.cc, in the program) and their
// engine, a module of its own (orvantis-checkpoints.so) that links libgit2. libgit2
// brings a TLS stack, SSH and Kerberos libraries the program never needs at start, so
// the engine is opened by the first checkpoint, as the HTTP module is by the first
// request. Only plain standard types cross; a failure crosses as std::runtime_error
// with a user-facing text, which the front turns into a CheckpointError.
//
// Thread: an engine is used by one thread at a time (the front holds a lock per store);
// every call blocks on the disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvantis::checkpoints::engine {

struct Options {
  std::string store;                   // the bare git folder; created when missing
  std::string workspace;               // absolute, links resolved
  std::vector<std::string> skip_dirs;  // folder names never entered, at any depth
  std::uint64_t max_file_bytes = 0;    // larger files are left out and listed
  std::uint64_t max_bytes = 0;         // a workspace whose kept files add up to more is refused
};

struct Skipped {
  std::string path;  // "/" between components, relative to the workspace
  std::uint64_t size = 0;
};

struct Snapshot {
  std::string id;             // the commit, 40 hex digits
  bool too_large = false;     // the workspace's kept files exceed max_bytes; no id
  std::uint64_t bytes = 0;    // of the kept files
  std::uint64_t files = 0;
  std::vector<Skipped> skipped;  // files over max_file_bytes
};

struct Change {
  std::string path;
  std::string status;  // "added", "deleted", "modified", "mode" (only the executable bit changed), "type"
  int additions = 0;
  int deletions = 0;
  bool binary = false;
  std::string patch;   // unified diff text; empty when not asked for, binary or cut
  bool cut = false;    // the patch was longer than the limit and left out
};

// What a restore to `target` does to the workspace as it is now (`current`).
struct Plan {
  std::vector<std::string> restored;    // in both, with other contents or mode
  std::vector<std::string> recreated;   // in the target only
  std::vector<std::string> deleted;     // now only
  std::vector<std::string> changed_since;  // of those, the ones that differ from `expected`
  std::vector<Skipped> cannot_restore;  // left out of the target for their size
  std::vector<std::string> failed;      // after apply: paths that could not be written
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Records the workspace as it is. `keep`: a ref holds the commit (else the next prune
  // drops it). A refused workspace gives too_large and no id.
  virtual Snapshot snapshot(const std::string& label, bool keep) = 0;
  // The files that differ from `from` to `to` (commit ids); patches when asked, each at
  // most `patch_limit` bytes.
  virtual std::vector<Change> diff(const std::string& from, const std::string& to, bool patches,
                                   std::size_t patch_limit) = 0;
  // The plan from `current` back to `target`; files where `current` differs from
  // `expected` (empty: none) are named in changed_since.
  virtual Plan plan(const std::string& target, const std::string& current, const std::string& expected) = 0;
  // Carries the plan out inside the workspace, never through a symbolic link; the
  // paths that could not be written are added to `plan.failed`.
  virtual void apply(const std::string& target, const std::string& current, Plan& plan) = 0;
  // True when the commit is in the store.
  virtual bool has(const std::string& id) = 0;
  // Drops kept commits older than `before` (seconds since 1970), then the oldest past
  // `max_count`, and repacks the store (deltas between versions) when anything was
  // dropped or the loose objects pass `repack_loose_bytes`; then, while the store is
  // larger than `max_store_bytes`, drops the older half of what is left (the newest
  // one stays) and repacks again. Returns the store's size in bytes afterwards.
  virtual std::uint64_t prune(std::int64_t before, std::size_t max_count, std::uint64_t max_store_bytes,
                              std::uint64_t repack_loose_bytes) = 0;
};

using OpenEntry = std::unique_ptr<Engine> (*)(const Options& options);
inline constexpr const char* OPEN_ENTRY = "orvantis_checkpoints_open";

}  // namespace orvantis::checkpoints::engine
