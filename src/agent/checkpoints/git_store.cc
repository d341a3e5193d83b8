// The engine: a bare git folder of our own per workspace, with a stand-alone index
// beside it that serves as the stat cache. A snapshot walks the workspace itself (never
// through a link, never into a skipped folder, never reading a `.git`), compares each
// file's stat data with its index entry, and reads and hashes only the files whose
// stat data changed; a workspace where nothing changed costs the stat calls and one
// small commit. The index is owned by no repository, so libgit2 never looks at the
// workspace on its own (it would otherwise read the workspace's attribute and ignore
// files, and re-check "racy" entries through its own walk).
//
// A file that changed within the second before the walk may change again within the
// same time stamp; its entry is stored with its time cleared so that the next snapshot
// reads it again (git's racy-clean rule, done here by hand).
//
// A checkpoint is a commit whose tree holds `w`, the workspace's files, and `m`, the
// manifest: the empty folders (git keeps no folder without a file) and the files left
// out for their size. Kept checkpoints are held by one ref each (refs/cp/<id>), so that
// pruning drops single checkpoints without rewriting any history.
#include "agent/checkpoints/git_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <unordered_set>

namespace orvantis::checkpoints::engine {

void check(int rc, const char* what) {
  if (rc >= 0) return;
  const git_error* e = git_error_last();
  throw std::runtime_error(std::string("检查点存储出错（") + what + "）：" + (e && e->message ? e->message : "未知错误"));
}

git_oid parse_oid(const std::string& hex) {
  git_oid oid;
  if (hex.size() != GIT_OID_HEXSZ || git_oid_fromstr(&oid, hex.c_str()) < 0)
    throw std::runtime_error("找不到这个检查点：" + hex);
  return oid;
}

std::string hex(const git_oid& oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &oid);
  return buf;
}

std::string manifest_text(const std::set<std::string>& empty_dirs, const std::vector<Skipped>& skipped) {
  // NUL-separated: a path may hold any byte but NUL.
  std::string out;
  for (const std::string& d : empty_dirs) out.append("d").append(1, '\0').append(d).append(1, '\0');
  for (const Skipped& s : skipped)
    out.append("s").append(1, '\0').append(std::to_string(s.size)).append(1, '\0').append(s.path).append(1, '\0');
  return out;
}

namespace {

using Odb = Owned<git_odb, git_odb_free>;
using Reference = Owned<git_reference, git_reference_free>;
using Signature = Owned<git_signature, git_signature_free>;
using TreeBuilder = Owned<git_treebuilder, git_treebuilder_free>;
using PackBuilder = Owned<git_packbuilder, git_packbuilder_free>;
using RefIterator = Owned<git_reference_iterator, git_reference_iterator_free>;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void parse_manifest(const std::string& text, Recorded& r) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\0', at);
    if (end == std::string::npos) break;
    parts.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  for (std::size_t i = 0; i < parts.size();) {
    if (parts[i] == "d" && i + 1 < parts.size()) {
      r.dirs.insert(parts[i + 1]);
      i += 2;
    } else if (parts[i] == "s" && i + 2 < parts.size()) {
      r.skipped[parts[i + 2]] = std::strtoull(parts[i + 1].c_str(), nullptr, 10);
      i += 3;
    } else {
      ++i;
    }
  }
}

void add_parents(std::set<std::string>& dirs, const std::string& path) {
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    dirs.insert(path.substr(0, slash));
}

bool same_stat(const git_index_entry& e, const struct stat& st, std::uint32_t mode) {
  return e.mode == mode && e.mtime.seconds == static_cast<std::int32_t>(st.st_mtim.tv_sec) &&
         e.mtime.nanoseconds == static_cast<std::uint32_t>(st.st_mtim.tv_nsec) &&
         e.ctime.seconds == static_cast<std::int32_t>(st.st_ctim.tv_sec) &&
         e.ctime.nanoseconds == static_cast<std::uint32_t>(st.st_ctim.tv_nsec) &&
         e.file_size == static_cast<std::uint32_t>(st.st_size) && e.ino == static_cast<std::uint32_t>(st.st_ino);
}

std::uint64_t tree_size(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    if (it->is_regular_file(ec2)) total += it->file_size(ec2);
  }
  return total;
}

std::uint64_t loose_size(const std::filesystem::path& objects) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(objects, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() == 2 && std::isxdigit(static_cast<unsigned char>(name[0])) &&
        std::isxdigit(static_cast<unsigned char>(name[1])))
      total += tree_size(it->path());
  }
  return total;
}

// Walks the workspace into the index. Entries met are marked; entries not met are the
// files that went away.
class Walker {
 public:
  Walker(const Options& o, git_index* index, git_odb* odb) : o_(o), index_(index), odb_(odb) {
    started_ = std::time(nullptr);
  }

  bool dirty = false;
  bool too_large = false;
  Snapshot result;
  std::set<std::string> empty_dirs;
  // Entries met unchanged (their addresses stay put while other entries are added) and
  // the paths written anew; the entries that are neither went away.
  std::vector<const git_index_entry*> unchanged;
  std::unordered_set<std::string> written;

  // True when a kept file (or an empty folder) lies beneath.
  bool walk(int dirfd, const std::string& prefix) {
    Fd dup_fd(::dup(dirfd));
    if (dup_fd.fd < 0) return false;
    DIR* d = ::fdopendir(dup_fd.fd);
    if (!d) return false;
    dup_fd.fd = -1;  // owned by the DIR now
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{d};
    bool anything = false;
    while (struct dirent* ent = ::readdir(d)) {
      if (too_large) return true;
      const char* name = ent->d_name;
      if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
      if (std::find(o_.skip_dirs.begin(), o_.skip_dirs.end(), name) != o_.skip_dirs.end()) {
        anything = true;  // the folder holding it is not empty
        continue;
      }
      std::string path = prefix.empty() ? std::string(name) : prefix + "/" + name;
      struct stat st;
      if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
      if (S_ISDIR(st.st_mode)) {
        Fd sub(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.fd < 0) continue;
        if (!walk(sub.fd, path)) empty_dirs.insert(path);
        anything = true;
      } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        anything = true;
        file(dirfd, name, path, st);
      }
    }
    return anything;
  }

 private:
  void file(int dirfd, const char* name, const std::string& path, const struct stat& st) {
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (S_ISREG(st.st_mode) && size > o_.max_file_bytes) {
      result.skipped.push_back({path, size});
      return;
    }
    result.bytes += size;
    result.files += 1;
    if (result.bytes > o_.max_bytes) {
      too_large = true;
      return;
    }
    std::uint32_t mode = S_ISLNK(st.st_mode) ? 0120000 : (st.st_mode & S_IXUSR) ? 0100755 : 0100644;
    const git_index_entry* cur = git_index_get_bypath(index_, path.c_str(), 0);
    if (cur && same_stat(*cur, st, mode)) {
      unchanged.push_back(cur);
      return;
    }
    std::string content;
    struct stat now = st;
    if (S_ISLNK(st.st_mode)) {
      content.resize(static_cast<std::size_t>(st.st_size) + 1);
      ssize_t n = ::readlinkat(dirfd, name, content.data(), content.size());
      if (n < 0) return;
      content.resize(static_cast<std::size_t>(n));
    } else {
      Fd f(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (f.fd < 0 || ::fstat(f.fd, &now) != 0 || !S_ISREG(now.st_mode)) {
        result.skipped.push_back({path, size});
        result.bytes -= size;
        result.files -= 1;
        return;
      }
      content.resize(static_cast<std::size_t>(now.st_size));
      std::size_t got = 0;
      while (got < content.size()) {
        ssize_t n = ::read(f.fd, content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      content.resize(got);  // a file that shrank while read is kept as read
    }
    git_index_entry e{};
    check(git_odb_write(&e.id, odb_, content.data(), content.size(), GIT_OBJECT_BLOB), "写入文件内容");
    e.path = path.c_str();
    e.mode = mode;
    e.file_size = static_cast<std::uint32_t>(now.st_size);
    e.ino = static_cast<std::uint32_t>(now.st_ino);
    e.dev = static_cast<std::uint32_t>(now.st_dev);
    e.ctime.seconds = static_cast<std::int32_t>(now.st_ctim.tv_sec);
    e.ctime.nanoseconds = static_cast<std::uint32_t>(now.st_ctim.tv_nsec);
    e.mtime.seconds = static_cast<std::int32_t>(now.st_mtim.tv_sec);
    e.mtime.nanoseconds = static_cast<std::uint32_t>(now.st_mtim.tv_nsec);
    if (now.st_mtim.tv_sec >= started_ - 1 || now.st_ctim.tv_sec >= started_ - 1) e.mtime.seconds = 0;
    if (git_index_add(index_, &e) < 0) {
      // A name git cannot hold in an index; it is left out like an oversized file.
      result.skipped.push_back({path, size});
      result.bytes -= size;
      result.files -= 1;
      return;
    }
    written.insert(path);
    dirty = true;
  }

  const Options& o_;
  git_index* index_;
  git_odb* odb_;
  std::time_t started_;
};

class GitEngine final : public Engine {
 public:
  explicit GitEngine(const Options& o) : o_(o) {
    static std::once_flag once;
    std::call_once(once, [] {
      git_libgit2_init();
      // The store is ours alone: no owner check, no object validation beyond git's own.
      git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
      git_libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, 0);
      git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 0);
    });
    std::error_code ec;
    std::filesystem::create_directories(o_.store, ec);
    if (git_repository_open_bare(repo_.out(), o_.store.c_str()) < 0)
      check(git_repository_init(repo_.out(), o_.store.c_str(), 1), "建立存储");
    check(git_index_open(index_.out(), (o_.store + "/index").c_str()), "打开索引");
  }

  Snapshot snapshot(const std::string& label, bool keep) override {
    Odb odb;
    check(git_repository_odb(odb.out(), repo_.get()), "打开对象库");
    Fd root(::open(o_.workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) throw std::runtime_error("工作目录不存在或无法读取：" + o_.workspace);
    Walker w(o_, index_.get(), odb.get());
    w.walk(root.fd, "");
    if (w.too_large) {
      // The entries added so far stay out of the file; the next snapshot starts again.
      check(git_index_read(index_.get(), 1), "重读索引");
      w.result.too_large = true;
      return std::move(w.result);
    }
    std::vector<std::string> gone;
    std::size_t count = git_index_entrycount(index_.get());
    if (w.unchanged.size() + w.written.size() != count) {
      std::sort(w.unchanged.begin(), w.unchanged.end());
      for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* e = git_index_get_byindex(index_.get(), i);
        if (!std::binary_search(w.unchanged.begin(), w.unchanged.end(), e) && !w.written.count(e->path))
          gone.push_back(e->path);
      }
    }
    for (const std::string& p : gone) check(git_index_remove(index_.get(), p.c_str(), 0), "更新索引");
    git_oid files_tree;
    check(git_index_write_tree_to(&files_tree, index_.get(), repo_.get()), "写入文件树");
    if (w.dirty || !gone.empty() || !index_written_) {
      check(git_index_write(index_.get()), "写入索引");
      index_written_ = true;
    }

    std::sort(w.result.skipped.begin(), w.result.skipped.end(),
              [](const Skipped& a, const Skipped& b) { return a.path < b.path; });
    std::string manifest = manifest_text(w.empty_dirs, w.result.skipped);
    git_oid manifest_blob, root_tree, commit;
    check(git_odb_write(&manifest_blob, odb.get(), manifest.data(), manifest.size(), GIT_OBJECT_BLOB), "写入清单");
    TreeBuilder tb;
    check(git_treebuilder_new(tb.out(), repo_.get(), nullptr), "建立树");
    check(git_treebuilder_insert(nullptr, tb.get(), "m", &manifest_blob, GIT_FILEMODE_BLOB), "建立树");
    check(git_treebuilder_insert(nullptr, tb.get(), "w", &files_tree, GIT_FILEMODE_TREE), "建立树");
    check(git_treebuilder_write(&root_tree, tb.get()), "写入树");
    Tree tree;
    check(git_tree_lookup(tree.out(), repo_.get(), &root_tree), "读取树");
    Signature sig;
    check(git_signature_new(sig.out(), "Orvantis", "checkpoints@localhost", std::time(nullptr), 0), "签名");
    check(git_commit_create(&commit, repo_.get(), nullptr, sig.get(), sig.get(), nullptr, label.c_str(), tree.get(), 0,
                            nullptr),
          "写入检查点");
    if (keep) {
      Reference ref;
      // Named by the time in microseconds, so that pruning orders checkpoints made
      // within one second too.
      auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
      char name[64];
      std::snprintf(name, sizeof name, "refs/cp/%017lld-", static_cast<long long>(micros));
      check(git_reference_create(ref.out(), repo_.get(), (name + hex(commit)).c_str(), &commit, 1, nullptr),
            "记录检查点");
    }
    w.result.id = hex(commit);
    return std::move(w.result);
  }

  std::vector<Change> diff(const std::string& from, const std::string& to, bool patches,
                           std::size_t patch_limit) override {
    return diff_commits(repo_.get(), from, to, patches, patch_limit);
  }
  Plan plan(const std::string& target, const std::string& current, const std::string& expected) override {
    return make_plan(repo_.get(), target, current, expected);
  }
  void apply(const std::string& target, const std::string& current, Plan& plan) override {
    apply_plan(repo_.get(), o_.workspace, target, current, plan);
  }

  bool has(const std::string& id) override {
    git_oid oid;
    if (id.size() != GIT_OID_HEXSZ || git_oid_fromstr(&oid, id.c_str()) < 0) return false;
    Commit c;
    return git_commit_lookup(c.out(), repo_.get(), &oid) == 0;
  }

  std::uint64_t prune(std::int64_t before, std::size_t max_count, std::uint64_t max_store_bytes,
                      std::uint64_t repack_loose_bytes) override {
    struct Kept {
      std::string ref;
      git_oid oid;
      std::int64_t time;
    };
    std::vector<Kept> kept;
    {
      RefIterator it;
      check(git_reference_iterator_glob_new(it.out(), repo_.get(), "refs/cp/*"), "列出检查点");
      git_reference* ref = nullptr;
      while (git_reference_next(&ref, it.get()) == 0) {
        Reference owned;
        *owned.out() = ref;
        const git_oid* target = git_reference_target(ref);
        std::string name = git_reference_name(ref);
        if (!target || name.size() < 25) continue;
        kept.push_back({name, *target, std::strtoll(name.c_str() + 8, nullptr, 10) / 1000000});
      }
    }
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.ref > b.ref; });
    bool dropped = false;
    auto drop_from = [&](std::size_t first) {
      for (std::size_t i = first; i < kept.size(); ++i) {
        git_reference_remove(repo_.get(), kept[i].ref.c_str());
        dropped = true;
      }
      kept.resize(first);
    };
    std::size_t keep = std::min(kept.size(), std::max<std::size_t>(max_count, 1));
    for (std::size_t i = 1; i < keep; ++i)
      if (kept[i].time < before) {
        keep = i;
        break;
      }
    drop_from(keep);
    std::filesystem::path store(o_.store);
    if (dropped || loose_size(store / "objects") > repack_loose_bytes) repack(kept);
    std::uint64_t size = tree_size(store);
    while (size > max_store_bytes && kept.size() > 1) {
      drop_from((kept.size() + 1) / 2);
      repack(kept);
      size = tree_size(store);
    }
    return size;
  }

 private:
  template <class K>
  void repack(const std::vector<K>& kept) {
    {
      PackBuilder pb;
      check(git_packbuilder_new(pb.out(), repo_.get()), "整理存储");
      for (const K& k : kept) check(git_packbuilder_insert_commit(pb.get(), &k.oid), "整理存储");
      // The stat cache names contents that the next snapshot reuses without reading.
      git_oid index_tree;
      check(git_index_write_tree_to(&index_tree, index_.get(), repo_.get()), "整理存储");
      check(git_packbuilder_insert_tree(pb.get(), &index_tree), "整理存储");
      check(git_packbuilder_write(pb.get(), nullptr, 0, nullptr, nullptr), "整理存储");
      std::string name = std::string("pack-") + git_packbuilder_name(pb.get());
      std::filesystem::path objects = std::filesystem::path(o_.store) / "objects";
      std::error_code ec;
      std::vector<std::filesystem::path> doomed;
      for (auto it = std::filesystem::directory_iterator(objects, ec); !ec && it != std::filesystem::directory_iterator();
           it.increment(ec)) {
        std::string n = it->path().filename().string();
        if (n.size() == 2 && std::isxdigit(static_cast<unsigned char>(n[0]))) doomed.push_back(it->path());
      }
      for (auto it = std::filesystem::directory_iterator(objects / "pack", ec);
           !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (it->path().stem().string() != name) doomed.push_back(it->path());
      }
      // The new pack is complete on disk before anything old goes.
      for (const auto& p : doomed) std::filesystem::remove_all(p, ec);
    }
    // The object database caches the packs it has opened; open the store afresh.
    Repo fresh;
    check(git_repository_open_bare(fresh.out(), o_.store.c_str()), "重新打开存储");
    std::swap(repo_.p, fresh.p);
  }

  Options o_;
  Repo repo_;
  Index index_;
  bool index_written_ = false;
};

}  // namespace

Recorded read_checkpoint(git_repository* repo, const std::string& id) {
  git_oid oid = parse_oid(id);
  Commit c;
  if (git_commit_lookup(c.out(), repo, &oid) < 0) throw std::runtime_error("找不到这个检查点：" + id);
  Tree root;
  check(git_commit_tree(root.out(), c.get()), "读取检查点");
  Recorded r;
  if (const git_tree_entry* m = git_tree_entry_byname(root.get(), "m")) {
    Blob b;
    check(git_blob_lookup(b.out(), repo, git_tree_entry_id(m)), "读取清单");
    parse_manifest(std::string(static_cast<const char*>(git_blob_rawcontent(b.get())),
                               static_cast<std::size_t>(git_blob_rawsize(b.get()))),
                   r);
  }
  if (const git_tree_entry* w = git_tree_entry_byname(root.get(), "w")) {
    Tree files;
    check(git_tree_lookup(files.out(), repo, git_tree_entry_id(w)), "读取文件树");
    auto cb = [](const char* root_path, const git_tree_entry* e, void* payload) -> int {
      auto* rec = static_cast<Recorded*>(payload);
      std::string path = std::string(root_path) + git_tree_entry_name(e);
      if (git_tree_entry_type(e) == GIT_OBJECT_TREE) {
        rec->dirs.insert(path);
      } else {
        rec->files[path] = Entry{*git_tree_entry_id(e), static_cast<std::uint32_t>(git_tree_entry_filemode(e))};
      }
      return 0;
    };
    check(git_tree_walk(files.get(), GIT_TREEWALK_PRE, cb, &r), "读取文件树");
  }
  std::set<std::string> implied;
  for (const auto& d : r.dirs) add_parents(implied, d);
  r.dirs.insert(implied.begin(), implied.end());
  return r;
}

extern "C" __attribute__((visibility("default"))) std::unique_ptr<Engine> orvantis_checkpoints_open(
    const Options& options) {
  return std::make_unique<GitEngine>(options);
}

}  // namespace orvantis::checkpoints::engine
