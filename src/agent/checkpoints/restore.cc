// Restoring a checkpoint. The plan compares two recorded states, the target and the
// workspace as just recorded, file by file; carrying it out touches only what the plan
// names. Every path is reached from the workspace's own folder one component at a
// time with O_NOFOLLOW, so a link in the workspace (even one swapped in meanwhile) is
// never written through: at worst the step fails and is reported. Order matters for a
// folder that became a file and back: files go first, then the folders the target does
// not have (deepest first, only when empty), then the target's folders are made, then
// its files are written, each to a temporary name beside it and renamed into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "agent/checkpoints/git_store.h"

namespace orvantis::checkpoints::engine {
namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    std::size_t slash = path.find('/', at);
    parts.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) return parts;
    at = slash + 1;
  }
}

// The folder holding `path`, opened without following any link; made when `create`.
// -1 when it is not there (or not a folder).
Fd open_parent(int root, const std::string& path, bool create, std::string& last) {
  std::vector<std::string> parts = split(path);
  last = parts.back();
  Fd cur(::dup(root));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& name = parts[i];
    if (name.empty() || name == "." || name == "..") return Fd();
    int fd = ::openat(cur.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.fd, name.c_str(), 0755) != 0 && errno != EEXIST) return Fd();
      fd = ::openat(cur.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return Fd();
    cur = Fd(fd);
  }
  if (last.empty() || last == "." || last == "..") return Fd();
  return cur;
}

std::string temp_name() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[40];
  std::snprintf(buf, sizeof buf, ".orvantis-restore-%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

bool write_entry(git_repository* repo, int parent, const std::string& name, const Entry& e) {
  Blob blob;
  if (git_blob_lookup(blob.out(), repo, &e.oid) < 0) return false;
  const char* data = static_cast<const char*>(git_blob_rawcontent(blob.get()));
  std::size_t size = static_cast<std::size_t>(git_blob_rawsize(blob.get()));
  std::string tmp = temp_name();
  if (e.mode == 0120000) {
    std::string target(data, size);
    if (::symlinkat(target.c_str(), parent, tmp.c_str()) != 0) return false;
  } else {
    // A file that stays keeps its permissions, with the executable bits as recorded.
    mode_t perm = 0644;
    struct stat st;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) perm = st.st_mode & 0666;
    if (e.mode == 0100755) perm |= (perm & 0444) >> 2;
    Fd f(::openat(parent, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.fd < 0) return false;
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::write(f.fd, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done != size || ::fchmod(f.fd, perm) != 0) {
      ::unlinkat(parent, tmp.c_str(), 0);
      return false;
    }
  }
  if (::renameat(parent, tmp.c_str(), parent, name.c_str()) != 0) {
    ::unlinkat(parent, tmp.c_str(), 0);
    return false;
  }
  return true;
}

}  // namespace

Plan make_plan(git_repository* repo, const std::string& target, const std::string& current,
               const std::string& expected) {
  Recorded t = read_checkpoint(repo, target);
  Recorded c = read_checkpoint(repo, current);
  Recorded e;
  bool compare = !expected.empty();
  if (compare) e = read_checkpoint(repo, expected);
  Plan plan;
  std::set<std::string> touched;
  for (const auto& [path, entry] : t.files) {
    auto it = c.files.find(path);
    if (it == c.files.end()) {
      plan.recreated.push_back(path);
      touched.insert(path);
    } else if (!(it->second == entry)) {
      plan.restored.push_back(path);
      touched.insert(path);
    }
  }
  for (const auto& [path, entry] : c.files)
    if (!t.files.count(path)) {
      plan.deleted.push_back(path);
      touched.insert(path);
    }
  // A large file made since the target is not there at the target: it can go, even
  // though its contents were never kept.
  for (const auto& [path, size] : c.skipped)
    if (!t.files.count(path) && !t.skipped.count(path) && !t.dirs.count(path)) plan.deleted.push_back(path);
  for (const auto& [path, size] : t.skipped) {
    auto it = c.skipped.find(path);
    if (it == c.skipped.end() || it->second != size) plan.cannot_restore.push_back({path, size});
  }
  std::sort(plan.deleted.begin(), plan.deleted.end());
  if (compare) {
    for (const std::string& path : touched) {
      auto ci = c.files.find(path);
      auto ei = e.files.find(path);
      bool in_c = ci != c.files.end(), in_e = ei != e.files.end();
      if (in_c != in_e || (in_c && !(ci->second == ei->second))) plan.changed_since.push_back(path);
    }
  }
  return plan;
}

void apply_plan(git_repository* repo, const std::string& workspace, const std::string& target,
                const std::string& current, Plan& plan) {
  Recorded t = read_checkpoint(repo, target);
  Recorded c = read_checkpoint(repo, current);
  Fd root(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) throw std::runtime_error("工作目录不存在或无法打开：" + workspace);
  std::string last;
  for (const std::string& path : plan.deleted) {
    Fd parent = open_parent(root.fd, path, false, last);
    if (parent.fd < 0) continue;  // its folder is gone already
    if (::unlinkat(parent.fd, last.c_str(), 0) != 0 && errno != ENOENT) plan.failed.push_back(path);
  }
  std::vector<std::string> gone_dirs;
  for (const std::string& d : c.dirs)
    if (!t.dirs.count(d)) gone_dirs.push_back(d);
  std::sort(gone_dirs.begin(), gone_dirs.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& d : gone_dirs) {
    Fd parent = open_parent(root.fd, d, false, last);
    if (parent.fd >= 0) ::unlinkat(parent.fd, last.c_str(), AT_REMOVEDIR);  // only when empty
  }
  for (const std::string& d : t.dirs) {  // ordered: parents first
    Fd parent = open_parent(root.fd, d, true, last);
    if (parent.fd < 0 || (::mkdirat(parent.fd, last.c_str(), 0755) != 0 && errno != EEXIST)) plan.failed.push_back(d);
  }
  std::vector<std::string> writes = plan.restored;
  writes.insert(writes.end(), plan.recreated.begin(), plan.recreated.end());
  for (const std::string& path : writes) {
    Fd parent = open_parent(root.fd, path, true, last);
    if (parent.fd < 0 || !write_entry(repo, parent.fd, last, t.files.at(path))) plan.failed.push_back(path);
  }
}

std::vector<Change> diff_commits(git_repository* repo, const std::string& from, const std::string& to, bool patches,
                                 std::size_t patch_limit) {
  using Diff = Owned<git_diff, git_diff_free>;
  using Patch = Owned<git_patch, git_patch_free>;
  using Buf = git_buf;
  auto files_tree = [&](const std::string& id, Tree& out) {
    git_oid oid = parse_oid(id);
    Commit c;
    if (git_commit_lookup(c.out(), repo, &oid) < 0) throw std::runtime_error("找不到这个检查点：" + id);
    Tree root;
    check(git_commit_tree(root.out(), c.get()), "读取检查点");
    const git_tree_entry* w = git_tree_entry_byname(root.get(), "w");
    if (w) check(git_tree_lookup(out.out(), repo, git_tree_entry_id(w)), "读取文件树");
  };
  Tree a, b;
  files_tree(from, a);
  files_tree(to, b);
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.flags = GIT_DIFF_INCLUDE_TYPECHANGE;
  Diff diff;
  check(git_diff_tree_to_tree(diff.out(), repo, a.get(), b.get(), &opts), "比较检查点");
  std::vector<Change> out;
  std::size_t n = git_diff_num_deltas(diff.get());
  for (std::size_t i = 0; i < n; ++i) {
    const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
    Change ch;
    ch.path = d->new_file.path ? d->new_file.path : d->old_file.path;
    switch (d->status) {
      case GIT_DELTA_ADDED: ch.status = "added"; break;
      case GIT_DELTA_DELETED: ch.status = "deleted"; break;
      case GIT_DELTA_TYPECHANGE: ch.status = "type"; break;
      default:
        ch.status = git_oid_equal(&d->old_file.id, &d->new_file.id) ? "mode" : "modified";
    }
    Patch patch;
    check(git_patch_from_diff(patch.out(), diff.get(), i), "比较检查点");
    const git_diff_delta* pd = git_patch_get_delta(patch.get());
    ch.binary = (pd->flags & GIT_DIFF_FLAG_BINARY) != 0;
    std::size_t adds = 0, dels = 0;
    git_patch_line_stats(nullptr, &adds, &dels, patch.get());
    ch.additions = static_cast<int>(adds);
    ch.deletions = static_cast<int>(dels);
    if (patches && !ch.binary) {
      Buf buf = GIT_BUF_INIT;
      if (git_patch_to_buf(&buf, patch.get()) == 0) {
        if (buf.size > patch_limit) ch.cut = true;
        else ch.patch.assign(buf.ptr, buf.size);
      }
      git_buf_dispose(&buf);
    }
    out.push_back(std::move(ch));
  }
  return out;
}

}  // namespace orvantis::checkpoints::engine
