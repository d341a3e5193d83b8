// The file calls of the platform layer on Linux and macOS: the *at family of POSIX as
// it is, with close-on-exec and no-follow added where the program always wants them.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/platform.h"

namespace orvantis::platform {

int open_path(const std::filesystem::path& p, int flags, unsigned mode) {
  return ::open(p.c_str(), flags | O_CLOEXEC, mode);
}

// O_NOFOLLOW guards only the last component of `name`; a link in an earlier component would still
// be followed, so a careful walk passes one component at a time.
int open_at(int dir, const std::string& name, int flags, unsigned mode) {
  return ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

namespace {

// Both link readers share this loop, passing in their own system call. readlink neither terminates
// its result nor reports truncation, so a result that fills the buffer counts as possibly cut off
// and is read again at twice the size. A 256-byte target fills the first buffer, then comes back
// as 256 of 512 bytes and is accepted.
template <typename Read>
std::optional<std::string> read_whole_link(Read read) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = read(buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::optional<std::string> read_link_at(int dir, const std::string& name) {
  return read_whole_link([&](char* b, std::size_t n) { return ::readlinkat(dir, name.c_str(), b, n); });
}

int read_link(const std::filesystem::path& p, std::string& target) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
  std::optional<std::string> t = read_whole_link([&](char* b, std::size_t n) { return ::readlink(p.c_str(), b, n); });
  // The path was a link a moment ago, but it can be removed or replaced between the two calls;
  // that also ends here, with errno from readlink.
  if (!t) return -1;
  target = std::move(*t);
  return 1;
}

int make_dir_at(int dir, const std::string& name, unsigned mode) { return ::mkdirat(dir, name.c_str(), mode); }

int make_dir(const std::filesystem::path& p, unsigned mode) { return ::mkdir(p.c_str(), mode); }

int file_status(int fd, struct stat& st) { return ::fstat(fd, &st); }

int status_of(const std::filesystem::path& p, struct stat& st) { return ::stat(p.c_str(), &st); }

int status_at(int dir, const std::string& name, struct stat& st, bool follow) {
  return ::fstatat(dir, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

int unlink_at(int dir, const std::string& name, bool folder) {
  if (::unlinkat(dir, name.c_str(), folder ? AT_REMOVEDIR : 0) == 0) return 0;
  // Linux answers EISDIR for a folder, other systems EPERM.
  if (!folder && errno == EPERM) {
    struct stat st;
    // The status is taken without following links, so a link that points to a folder is not
    // reported as a folder itself.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) errno = EISDIR;
  }
  return -1;
}

std::optional<std::vector<Entry>> list_folder(int dir) {
  // closedir also closes the descriptor its stream was built on, so the stream gets a duplicate
  // and `dir` stays open for the caller.
  int copy = ::dup(dir);
  if (copy < 0) return std::nullopt;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    // close may overwrite errno, which the caller reads to learn why the listing failed.
    int err = errno;
    ::close(copy);
    errno = err;
    return std::nullopt;
  }
  // Read from the start even when the descriptor was listed before.
  ::rewinddir(d);
  std::vector<Entry> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    EntryKind kind = EntryKind::UNKNOWN;
#if defined(DT_UNKNOWN)
    // Some filesystems leave the type unset, and such entries stay UNKNOWN. Sockets, FIFOs and
    // devices become OTHER.
    switch (e->d_type) {
      case DT_REG: kind = EntryKind::FILE; break;
      case DT_DIR: kind = EntryKind::FOLDER; break;
      case DT_LNK: kind = EntryKind::LINK; break;
      case DT_UNKNOWN: break;
      default: kind = EntryKind::OTHER;
    }
#endif
    out.push_back({std::string(n), kind});
  }
  ::closedir(d);
  return out;
}

bool is_link(const struct stat& st) { return S_ISLNK(st.st_mode); }

NativeFile native_file(int fd) { return fd; }

int set_mode(int fd, unsigned mode) { return ::fchmod(fd, mode); }

int sync_file(int fd) { return ::fsync(fd); }

int cut_file(int fd, std::int64_t size) {
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The replacement is atomic only within one filesystem; across two, rename fails with EXDEV, so
  // a temporary file belongs beside its target.
  return ::rename(from.c_str(), to.c_str());
}

int lock_file(const std::filesystem::path& p, bool exclusive, bool wait) {
  int fd = open_path(p, O_RDWR | O_CREAT, 0600);
  if (fd < 0) return -1;
  int op = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  // A signal can interrupt a waiting flock, which is then simply tried again. Any other error
  // closes the descriptor, so a failed call leaves nothing open.
  while (::flock(fd, op) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    errno = err == EAGAIN ? EWOULDBLOCK : err;
    return -1;
  }
  return fd;
}

void kill_stray(long pid) {
  // To kill, 0 means the caller's own group and -1 every process it may signal, so neither may get
  // through.
  if (pid <= 0) return;
  pid_t group = ::getpgid(static_cast<pid_t>(pid));
  // A negative id signals the whole group. Our own group is spared because the signal would end
  // this process too; the stray itself is then killed singly below.
  if (group > 0 && group != ::getpgrp()) ::kill(-group, SIGKILL);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

bool process_alive(long pid) {
  // Signal 0 only checks that the process exists. EPERM means it exists but belongs to someone
  // else; a zombie not yet reaped also counts as alive.
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

long own_pid() { return static_cast<long>(::getpid()); }

std::filesystem::path home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::optional<std::filesystem::path> home_folder_of(const std::string& name) {
  passwd* pw = ::getpwnam(name.c_str());
  if (!pw || !pw->pw_dir) return std::nullopt;
  return std::filesystem::path(pw->pw_dir);
}

std::vector<std::filesystem::path> program_folders() {
  const char* path_env = std::getenv("PATH");
  std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::filesystem::path> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry in PATH means the current folder, so ":/bin:" gives ".", "/bin" and ".".
    out.emplace_back(dir.empty() ? "." : dir);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

std::vector<std::string> program_suffixes() { return {""}; }

bool is_program(const std::filesystem::path& p) {
  std::error_code ec;
  // Folders usually carry the execute bit as well, so access alone would accept them. The error
  // code overload makes a missing file answer false instead of throwing.
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace orvantis::platform
