// The engine's own parts (the module only): the libgit2 handles of one store, a guard
// for each, the error translation, and the tree reading shared by the snapshot, the
// plan and the diff.
#pragma once

#include <git2.h>

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "agent/checkpoints/engine.h"

namespace orvantis::checkpoints::engine {

// Throws std::runtime_error with libgit2's last error when `rc` is negative.
void check(int rc, const char* what);

template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p) Free(p);
  }
  T** out() { return &p; }
  T* get() const { return p; }
};
using Repo = Owned<git_repository, git_repository_free>;
using Index = Owned<git_index, git_index_free>;
using Tree = Owned<git_tree, git_tree_free>;
using Commit = Owned<git_commit, git_commit_free>;
using Blob = Owned<git_blob, git_blob_free>;

git_oid parse_oid(const std::string& hex);
std::string hex(const git_oid& oid);

// One file of a recorded tree.
struct Entry {
  git_oid oid;
  std::uint32_t mode = 0;  // 0100644, 0100755 or 0120000
  bool operator==(const Entry& o) const { return mode == o.mode && git_oid_equal(&oid, &o.oid); }
};

// A checkpoint read back: its files, its empty folders, what it left out.
struct Recorded {
  std::map<std::string, Entry> files;
  std::set<std::string> dirs;  // every folder the files imply, plus the empty ones
  std::map<std::string, std::uint64_t> skipped;
};

// The manifest blob: empty folders and files left out for their size.
std::string manifest_text(const std::set<std::string>& empty_dirs, const std::vector<Skipped>& skipped);
Recorded read_checkpoint(git_repository* repo, const std::string& id);

// restore.cc and diff.cc
Plan make_plan(git_repository* repo, const std::string& target, const std::string& current,
               const std::string& expected);
void apply_plan(git_repository* repo, const std::string& workspace, const std::string& target,
                const std::string& current, Plan& plan);
std::vector<Change> diff_commits(git_repository* repo, const std::string& from, const std::string& to, bool patches,
                                 std::size_t patch_limit);

}  // namespace orvantis::checkpoints::engine
