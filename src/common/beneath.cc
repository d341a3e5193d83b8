// Opening a path beneath a folder, safe against links swapped in after a check.
//
// Where the kernel offers it (openat2 with RESOLVE_BENEATH on Linux 5.6 and later,
// behind the platform layer's open_beneath), one call does the whole job: every step, links included, is resolved relative to the folder's
// descriptor and refused once it would leave it. The kernel refuses absolute link
// targets outright, even those that point back inside; those, and systems without
// openat2, take the walk below.
//
// The walk resolves the path one component at a time from a descriptor of the root,
// the way the kernel would, but keeps its own stack of open folder descriptors: each
// component is opened relative to the folder above it without following a link, so a
// component is never followed behind our back. A link met on the way is read and its
// target continues the walk: a relative target from the link's folder, an absolute one
// from the root once its leading root path is taken off. ".." pops the stack and is
// refused at the root. A folder swapped for a link after it was opened changes nothing,
// since we go on from the descriptor we already hold. The steps go through the
// platform layer's calls relative to an open folder; where links cannot be read there
// (reparse points on Windows), a link met on the way is refused as leading out.
#include "common/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/platform.h"

namespace orvantis::fs {

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

std::optional<std::string> read_all(const File& f) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

namespace {

constexpr int MAX_LINKS = 40;

[[noreturn]] void fail(int err, const stdfs::path& p) {
  throw std::system_error(err, std::generic_category(), utf8(p));
}

// Components of `path` below `root`, or nullopt when `path` is not `root` or below it.
std::optional<std::vector<std::string>> below(const stdfs::path& root, const stdfs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  std::vector<std::string> out;
  for (; p != path.end(); ++p) {
    if (!p->empty()) out.push_back(utf8(*p));
  }
  return out;
}

// The system's way; -1 with errno when it is missing (ENOSYS) or cannot decide (EXDEV
// for absolute links), so that the walk takes over.
int open_by_kernel(int root_fd, const std::string& rel, int flags, unsigned mode) {
  return platform::open_beneath(root_fd, rel.c_str(), flags, mode);
}

File walk(const stdfs::path& root, const stdfs::path& path, std::vector<std::string> pending, int flags,
          unsigned mode) {
  // `pending` holds the components still to go, the next one last.
  std::vector<File> dirs;
  dirs.emplace_back(platform::open_path(root, O_RDONLY | platform::OPEN_DIRECTORY, 0));
  if (dirs.back().get() < 0) fail(errno, root);
  int links = 0;
  auto follow = [&](const std::string& target) {
    if (++links > MAX_LINKS) fail(ELOOP, path);
    stdfs::path t = u8path(target);
    std::vector<std::string> parts;
    if (t.is_absolute()) {
      std::optional<std::vector<std::string>> inside = below(root, t);
      if (!inside) fail(EXDEV, path);
      dirs.resize(1);
      parts = std::move(*inside);
    } else {
      for (const auto& c : t) {
        if (!c.empty()) parts.push_back(utf8(c));
      }
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };

  if (pending.empty()) pending.push_back(".");
  while (!pending.empty()) {
    std::string c = std::move(pending.back());
    pending.pop_back();
    bool last = pending.empty();
    if (c == "." && !last) continue;
    if (c == "..") {
      if (dirs.size() == 1) fail(EXDEV, path);
      dirs.pop_back();
      if (last) pending.push_back(".");
      continue;
    }
    int dir = dirs.back().get();
    if (last) {
      int fd = platform::open_at(dir, c, flags, mode);
      if (fd >= 0) return File(fd);
      int err = errno;
      // A link met with O_NOFOLLOW answers ELOOP (EMLINK on some systems), or ENOTDIR
      // when a folder was asked for.
      std::optional<std::string> target =
          (err == ELOOP || err == EMLINK || err == ENOTDIR) ? platform::read_link_at(dir, c) : std::nullopt;
      // A link that cannot be read (on Windows none is read) is refused as leading out.
      if (!target) fail(err == ELOOP ? EXDEV : err, path);
      follow(*target);
      continue;
    }
    int fd = platform::open_at(dir, c, O_RDONLY | platform::OPEN_DIRECTORY, 0);
    if (fd >= 0) {
      dirs.emplace_back(fd);
      continue;
    }
    int err = errno;
    std::optional<std::string> target = platform::read_link_at(dir, c);
    if (!target) fail(err == ELOOP ? EXDEV : err, path);
    follow(*target);
  }
  fail(ENOENT, path);
}

// The checked walk of `open_checked`: from the folder on top of `dirs`, never below
// `floor` entries of it.
File walk_checked(std::vector<File>& dirs, std::size_t floor, std::vector<std::string> pending, int flags,
                  const std::function<bool(std::string_view)>& allowed, std::string& opened_name) {
  const stdfs::path shown = "(checked walk)";
  int links = 0;
  if (pending.empty()) pending.push_back(".");
  while (!pending.empty()) {
    std::string c = std::move(pending.back());
    pending.pop_back();
    bool last = pending.empty();
    if (c == "." && !last) continue;
    if (c == "..") {
      if (dirs.size() <= floor) fail(EXDEV, shown);
      dirs.pop_back();
      if (last) pending.push_back(".");
      continue;
    }
    if (c != "." && !allowed(c)) fail(EACCES, u8path(c));
    int dir = dirs.back().get();
    int fd = last ? platform::open_at(dir, c, flags, 0)
                  : platform::open_at(dir, c, O_RDONLY | platform::OPEN_DIRECTORY, 0);
    if (fd >= 0) {
      if (last) {
        opened_name = c;
        return File(fd);
      }
      dirs.emplace_back(fd);
      continue;
    }
    int err = errno;
    std::optional<std::string> target =
        (err == ELOOP || err == EMLINK || err == ENOTDIR) ? platform::read_link_at(dir, c) : std::nullopt;
    if (!target) fail(err == ELOOP ? EXDEV : err, u8path(c));
    if (++links > MAX_LINKS) fail(ELOOP, u8path(c));
    stdfs::path t = u8path(*target);
    if (t.has_root_path()) fail(EXDEV, u8path(c));
    std::vector<std::string> parts;
    for (const auto& part : t) {
      if (!part.empty()) parts.push_back(utf8(part));
    }
    if (parts.empty()) fail(ENOENT, u8path(c));
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  }
  fail(ENOENT, shown);
}

}  // namespace

File open_checked(const stdfs::path& root, const std::vector<std::string>& folder, const std::vector<std::string>& rel,
                  int flags, const std::function<bool(std::string_view)>& allowed, std::string& opened_name) {
  std::vector<File> dirs;
  dirs.emplace_back(platform::open_path(root, O_RDONLY | platform::OPEN_DIRECTORY, 0));
  if (dirs.back().get() < 0) fail(errno, root);
  std::string ignored;
  File scope = walk_checked(dirs, 1, std::vector<std::string>(folder.rbegin(), folder.rend()),
                            O_RDONLY | platform::OPEN_DIRECTORY, allowed, ignored);
  dirs.clear();
  dirs.push_back(std::move(scope));
  return walk_checked(dirs, 1, std::vector<std::string>(rel.rbegin(), rel.rend()), flags, allowed, opened_name);
}

void remove_tree_at(int dir, const std::string& name) {
  if (platform::unlink_at(dir, name, false) == 0) return;
  if (errno != EISDIR) fail(errno, u8path(name));
  {
    File sub(platform::open_at(dir, name, O_RDONLY | platform::OPEN_DIRECTORY, 0));
    if (sub.get() < 0) fail(errno, u8path(name));
    // The names are taken before anything is removed: removing while reading a folder
    // may skip entries.
    std::optional<std::vector<platform::Entry>> entries = platform::list_folder(sub.get());
    if (!entries) fail(errno, u8path(name));
    for (const platform::Entry& e : *entries) remove_tree_at(sub.get(), e.name);
  }  // closed before the folder goes: Windows removes no folder that is held open
  if (platform::unlink_at(dir, name, true) != 0) fail(errno, u8path(name));
}

File open_beneath(const stdfs::path& root, const stdfs::path& path, int flags, unsigned mode) {
  std::optional<std::vector<std::string>> inside = below(root, path);
  if (!inside) fail(EXDEV, path);
  std::string rel;
  for (const std::string& c : *inside) rel += (rel.empty() ? "" : "/") + c;

  File root_fd(platform::open_path(root, O_RDONLY | platform::OPEN_DIRECTORY, 0));
  if (root_fd.get() < 0) fail(errno, root);
  int fd = open_by_kernel(root_fd.get(), rel, flags, mode);
  if (fd >= 0) return File(fd);
  if (errno != ENOSYS && errno != EXDEV && errno != ELOOP) fail(errno, path);
  std::vector<std::string> pending(inside->rbegin(), inside->rend());
  return walk(root, path, std::move(pending), flags, mode);
}

}  // namespace orvantis::fs
