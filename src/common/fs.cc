#include "common/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/platform.h"

namespace orvantis::fs {

stdfs::path u8path(std::string_view text) {
  return stdfs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string utf8(const stdfs::path& p) {
  std::u8string u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

stdfs::path user_home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

stdfs::path expand_tilde(std::string_view text) {
  if (text.empty() || text[0] != '~') return stdfs::path(std::string(text));
  std::size_t slash = text.find('/');
  std::string_view user = text.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
  std::string rest = slash == std::string_view::npos ? "" : std::string(text.substr(slash + 1));
  stdfs::path home;
  if (user.empty()) {
    home = user_home();
  } else {
    std::string name(user);
    passwd* pw = getpwnam(name.c_str());
    if (!pw || !pw->pw_dir) return stdfs::path(std::string(text));
    home = pw->pw_dir;
  }
  return rest.empty() ? home : home / rest;
}

std::optional<std::string> read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

namespace {

// Temporaries are named ".{target}.tmp{pid}-{random}".
std::string temporary_name(const std::string& target, unsigned random) {
  return "." + target + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(random);
}

bool all_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// The target name and the writer's pid of a temporary's file name; nullopt for other names.
std::optional<std::pair<std::string, pid_t>> parse_temporary(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  std::size_t tmp = name.rfind(".tmp");
  if (tmp == std::string_view::npos || tmp < 2) return std::nullopt;
  std::string_view rest = name.substr(tmp + 4);
  std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || !all_digits(rest.substr(0, dash)) || !all_digits(rest.substr(dash + 1)))
    return std::nullopt;
  std::string_view pid = rest.substr(0, dash);
  if (pid.size() > 9) return std::nullopt;
  return std::pair{std::string(name.substr(1, tmp - 1)), static_cast<pid_t>(std::stol(std::string(pid)))};
}

bool process_runs(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// The file a chain of symbolic links ends at (which need not exist yet); `p` itself
// when it is no link. A loop gives up after as many hops as the system allows.
stdfs::path link_target(const stdfs::path& p) {
  stdfs::path at = p;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!stdfs::is_symlink(at, ec)) break;
    stdfs::path next = stdfs::read_symlink(at, ec);
    if (ec) break;
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return at;
}

}  // namespace

int remove_stale_temporaries(const stdfs::path& dir, const std::function<bool(std::string_view)>& target) {
  int removed = 0;
  std::error_code ec;
  auto now = stdfs::file_time_type::clock::now();
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (!it->is_regular_file(ec2)) continue;
    auto parsed = parse_temporary(it->path().filename().string());
    if (!parsed || !target(parsed->first)) continue;
    auto written = it->last_write_time(ec2);
    bool old = !ec2 && now - written > std::chrono::hours(1);
    if (process_runs(parsed->second) && parsed->second != getpid() && !old) continue;
    if (stdfs::remove(it->path(), ec2)) ++removed;
  }
  return removed;
}

void write_atomic(const stdfs::path& link, std::string_view content, unsigned mode) {
  // A linked file (a configuration kept in a synced folder, say) is written where the
  // link points, so the link stays and the file it names gets the change.
  stdfs::path p = link_target(link);
  stdfs::path dir = p.parent_path().empty() ? stdfs::path(".") : p.parent_path();
  std::random_device rd;
  std::string tmp_name = temporary_name(p.filename().string(), rd());
  stdfs::path tmp = dir / tmp_name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw stdfs::filesystem_error("cannot create file", tmp, std::error_code(errno, std::generic_category()));
  auto fail = [&](const char* what) {
    std::error_code ec(errno, std::generic_category());
    ::close(fd);
    ::unlink(tmp.c_str());
    throw stdfs::filesystem_error(what, p, ec);
  };
  // The umask may have narrowed the mode; the requested one is what we promise.
  if (::fchmod(fd, mode) != 0) fail("cannot set permissions");
  std::size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write file");
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("cannot write file");
  if (::close(fd) != 0) {
    std::error_code ec(errno, std::generic_category());
    ::unlink(tmp.c_str());
    throw stdfs::filesystem_error("cannot write file", p, ec);
  }
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    std::error_code ec(errno, std::generic_category());
    ::unlink(tmp.c_str());
    throw stdfs::filesystem_error("cannot replace file", p, ec);
  }
}

void append_file(const stdfs::path& p, std::string_view content, unsigned mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) throw stdfs::filesystem_error("cannot open file", p, std::error_code(errno, std::generic_category()));
  std::size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      throw stdfs::filesystem_error("cannot write file", p, ec);
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void create_dirs(const stdfs::path& p, unsigned mode) {
  if (p.empty()) return;
  std::error_code ec;
  if (stdfs::is_directory(p, ec)) return;
  create_dirs(p.parent_path() == p ? stdfs::path() : p.parent_path(), 0755);
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST)
    throw stdfs::filesystem_error("cannot create folder", p, std::error_code(errno, std::generic_category()));
  if (!stdfs::is_directory(p, ec))
    throw stdfs::filesystem_error("cannot create folder", p, std::make_error_code(std::errc::not_a_directory));
}

stdfs::path executable_dir() { return platform::executable_path().parent_path(); }

stdfs::path which(std::string_view name) {
  if (name.empty()) return {};
  auto executable = [](const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    stdfs::path p{std::string(name)};
    return executable(p) ? p : stdfs::path();
  }
  const char* path_env = std::getenv("PATH");
  std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    stdfs::path candidate = (dir.empty() ? stdfs::path(".") : stdfs::path(dir)) / std::string(name);
    if (executable(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

}  // namespace orvantis::fs
