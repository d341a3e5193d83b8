/*
 * Converts paths, writes and locks files, makes private temporaries and looks up programs, leaving
 * system differences to the platform layer. A whole-file write goes to a temporary beside the
 * target and is renamed over it; the sweep for stale temporaries takes that same name apart, so
 * the two must change together. Failures arrive in errno, which is copied before any cleanup call
 * can change it and thrown with the path.
 */
#include "common/fs.h"

#include <fcntl.h>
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
  stdfs::path home = platform::home_folder();
  // Without any home folder the root of the current drive is the nearest thing.
  return home.empty() ? stdfs::current_path().root_path() : home;
}

stdfs::path expand_tilde(std::string_view text) {
  if (text.empty() || text[0] != '~') return u8path(text);
  // "~\\" leads into the home folder on Windows too, where either separator is one.
  std::size_t slash = text.find_first_of(platform::IS_WINDOWS ? "/\\" : "/");
  // In "~ann/x" the slash is at 4, so the user is the three characters "ann" and the rest is "x";
  // without a slash, everything after "~" is the user.
  std::string_view user = text.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
  std::string_view rest = slash == std::string_view::npos ? "" : text.substr(slash + 1);
  stdfs::path home;
  if (user.empty()) {
    home = user_home();
  } else {
    std::optional<stdfs::path> theirs = platform::home_folder_of(std::string(user));
    if (!theirs) return u8path(text);
    home = *theirs;
  }
  // Joining an empty rest would add a trailing separator to the folder.
  return rest.empty() ? home : home / u8path(rest);
}

std::optional<std::string> read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // An empty file inserts nothing, which sets failbit on `ss` alone, so the result is an empty
  // string and not nullopt.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

namespace {

// Temporaries are named ".{target}.tmp{pid}-{random}".
std::string temporary_name(const std::string& target, unsigned random) {
  return "." + target + ".tmp" + std::to_string(platform::own_pid()) + "-" + std::to_string(random);
}

bool all_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// The target name and the writer's pid of a temporary's file name; nullopt for other names.
std::optional<std::pair<std::string, long>> parse_temporary(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  // The last ".tmp" is the marker, since the target's own name may contain one. In
  // ".a.json.tmp12-34" it is at 7, giving the target "a.json" and the pid 12; a position below 2
  // would mean an empty target name.
  std::size_t tmp = name.rfind(".tmp");
  if (tmp == std::string_view::npos || tmp < 2) return std::nullopt;
  std::string_view rest = name.substr(tmp + 4);
  std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || !all_digits(rest.substr(0, dash)) || !all_digits(rest.substr(dash + 1)))
    return std::nullopt;
  std::string_view pid = rest.substr(0, dash);
  // Nine digits fit even a 32-bit long, so the conversion cannot throw out_of_range.
  if (pid.size() > 9) return std::nullopt;
  return std::pair{std::string(name.substr(1, tmp - 1)), std::stol(std::string(pid))};
}

// The file a chain of symbolic links ends at (which need not exist yet); `p` itself
// when it is no link. A loop gives up after as many hops as the system allows.
stdfs::path link_target(const stdfs::path& p) {
  stdfs::path at = p;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    std::string target;
    if (platform::read_link(at, target) != 1) break;
    stdfs::path next = u8path(target);
    // A relative target counts from the link's own folder: "/a/l" pointing to "../b/f" continues
    // at "/a/../b/f".
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return at;
}

}  // namespace

int remove_stale_temporaries(const stdfs::path& dir, const std::function<bool(std::string_view)>& target) {
  int removed = 0;
  std::error_code ec;
  auto now = stdfs::file_time_type::clock::now();
  // An error on the folder itself ends the sweep, so a missing folder gives 0; errors on one entry
  // go to `ec2` and do not stop the walk.
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (!it->is_regular_file(ec2)) continue;
    auto parsed = parse_temporary(utf8(it->path().filename()));
    if (!parsed || !target(parsed->first)) continue;
    auto written = it->last_write_time(ec2);
    bool old = !ec2 && now - written > std::chrono::hours(1);
    // The hour limit covers a pid since reused by an unrelated program: a temporary of another
    // live process is kept at ten minutes and removed at two hours. One with our own pid is
    // removed at any age, and an unreadable time counts as recent.
    if (platform::process_alive(parsed->second) && parsed->second != platform::own_pid() && !old) continue;
    if (stdfs::remove(it->path(), ec2)) ++removed;
  }
  return removed;
}

void write_atomic(const stdfs::path& link, std::string_view content, unsigned mode, AtLink at_link) {
  if (at_link == AtLink::refuse) {
    std::error_code ec;
    if (stdfs::is_symlink(stdfs::symlink_status(link, ec))) {
      throw stdfs::filesystem_error("will not write through a link", link,
                                    std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
  }
  stdfs::path p = at_link == AtLink::write_through ? link_target(link) : link;
  stdfs::path dir = p.parent_path().empty() ? stdfs::path(".") : p.parent_path();
  std::random_device rd;
  std::string tmp_name = temporary_name(utf8(p.filename()), rd());
  // The temporary shares the target's folder because a rename cannot cross file systems.
  stdfs::path tmp = dir / u8path(tmp_name);
  // O_EXCL makes creation fail when the name exists, even as a link, so nothing already there is
  // opened.
  int fd = platform::open_path(tmp, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd < 0) throw stdfs::filesystem_error("cannot create file", tmp, std::error_code(errno, std::generic_category()));
  std::error_code ignored;
  // Throws on every call, so the code below never goes on with the closed descriptor.
  auto fail = [&](const char* what) {
    std::error_code ec(errno, std::generic_category());
    ::close(fd);
    stdfs::remove(tmp, ignored);
    throw stdfs::filesystem_error(what, p, ec);
  };
  // The umask may have narrowed the mode; the requested one is what we promise.
  if (platform::set_mode(fd, mode) != 0) fail("cannot set permissions");
  std::size_t off = 0;
  while (off < content.size()) {
    // A write may take fewer bytes than asked, so the loop advances by what went in. The cap keeps
    // the count within the unsigned it is cast to: 3 GiB takes at least three calls.
    auto n = ::write(fd, content.data() + off, static_cast<unsigned>(std::min<std::size_t>(content.size() - off, 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write file");
    }
    off += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (platform::sync_file(fd) != 0) fail("cannot write file");
  // `fail` is not used from here on: it would close the descriptor again, when its number may
  // already belong to another open file.
  if (::close(fd) != 0) {
    std::error_code ec(errno, std::generic_category());
    stdfs::remove(tmp, ignored);
    throw stdfs::filesystem_error("cannot write file", p, ec);
  }
  if (platform::replace_file(tmp, p) != 0) {
    std::error_code ec(errno, std::generic_category());
    // Windows refuses to replace a folder as "access denied"; say what is in the way.
    if (ec == std::errc::permission_denied && stdfs::is_directory(p, ignored))
      ec = std::make_error_code(std::errc::is_a_directory);
    stdfs::remove(tmp, ignored);
    throw stdfs::filesystem_error("cannot replace file", p, ec);
  }
}

void append_file(const stdfs::path& p, std::string_view content, unsigned mode) {
  int fd = platform::open_path(p, O_WRONLY | O_CREAT | O_APPEND | platform::OPEN_NOFOLLOW, mode);
  if (fd < 0) throw stdfs::filesystem_error("cannot open file", p, std::error_code(errno, std::generic_category()));
  struct stat st {};
  // The length is taken before the first write, as the point to cut back to.
  if (platform::file_status(fd, st) != 0) {
    std::error_code ec(errno, std::generic_category());
    ::close(fd);
    throw stdfs::filesystem_error("cannot read file status", p, ec);
  }
  std::size_t off = 0;
  while (off < content.size()) {
    auto n = ::write(fd, content.data() + off, static_cast<unsigned>(std::min<std::size_t>(content.size() - off, 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      std::error_code ec(errno, std::generic_category());
      // A full disk takes part of a write: what did go in is cut off again, so the file
      // never ends in a fragment that the next append would glue its text onto.
      platform::cut_file(fd, static_cast<std::int64_t>(st.st_size));
      ::close(fd);
      throw stdfs::filesystem_error("cannot write file", p, ec);
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::optional<FileLock> FileLock::try_take(const stdfs::path& p, bool shared) {
  int fd = platform::lock_file(p, !shared, false);
  if (fd >= 0) return FileLock(fd);
  if (errno == EWOULDBLOCK) return std::nullopt;
  throw stdfs::filesystem_error("cannot lock file", p, std::error_code(errno, std::generic_category()));
}

FileLock FileLock::take(const stdfs::path& p, bool shared) {
  int fd = platform::lock_file(p, !shared, true);
  if (fd < 0) throw stdfs::filesystem_error("cannot lock file", p, std::error_code(errno, std::generic_category()));
  return FileLock(fd);
}

// The recursion makes parents first and ends at an existing folder, an empty path or a root, which
// is its own parent. Only the last folder is made with `mode`: with "/a" present, "/a/b/c" and
// 0700 makes b with 0755 and c with 0700.
void create_dirs(const stdfs::path& p, unsigned mode) {
  if (p.empty()) return;
  std::error_code ec;
  if (stdfs::is_directory(p, ec)) return;
  create_dirs(p.parent_path() == p ? stdfs::path() : p.parent_path(), 0755);
  // Another process may have made the folder since the check, so EEXIST passes; the test after it
  // catches a plain file of that name.
  if (platform::make_dir(p, mode) != 0 && errno != EEXIST)
    throw stdfs::filesystem_error("cannot create folder", p, std::error_code(errno, std::generic_category()));
  if (!stdfs::is_directory(p, ec))
    throw stdfs::filesystem_error("cannot create folder", p, std::make_error_code(std::errc::not_a_directory));
}

namespace {

// Random names are tried until one is free; so many collisions mean something else is wrong.
constexpr int TEMPORARY_TRIES = 100;

std::string random_part() {
  std::random_device rd;
  return std::to_string(rd()) + std::to_string(rd() % 1000);
}

}  // namespace

std::pair<File, stdfs::path> make_temporary_file(const stdfs::path& dir, std::string_view prefix,
                                                 std::string_view suffix) {
  for (int i = 0; i < TEMPORARY_TRIES; ++i) {
    stdfs::path p = dir / u8path(std::string(prefix) + random_part() + std::string(suffix));
    // Exclusive creation is itself the test for a free name, with no gap between looking and
    // creating. Only EEXIST leads to another try.
    int fd = platform::open_path(p, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) return {File(fd), p};
    if (errno != EEXIST) throw stdfs::filesystem_error("cannot create file", p, std::error_code(errno, std::generic_category()));
  }
  throw stdfs::filesystem_error("cannot create file", dir, std::make_error_code(std::errc::file_exists));
}

stdfs::path make_temporary_folder(const stdfs::path& dir, std::string_view prefix) {
  for (int i = 0; i < TEMPORARY_TRIES; ++i) {
    stdfs::path p = dir / u8path(std::string(prefix) + random_part());
    // Making a folder fails on a taken name, so success means that this call created it.
    if (platform::make_dir(p, 0700) == 0) return p;
    if (errno != EEXIST) throw stdfs::filesystem_error("cannot create folder", p, std::error_code(errno, std::generic_category()));
  }
  throw stdfs::filesystem_error("cannot create folder", dir, std::make_error_code(std::errc::file_exists));
}

stdfs::path executable_dir() { return platform::executable_path().parent_path(); }

stdfs::path which(std::string_view name) {
  if (name.empty()) return {};
  std::vector<std::string> suffixes = platform::program_suffixes();
  // A name given with its suffix ("git.exe") is taken as it is first.
  stdfs::path as_given = u8path(name);
  // The empty suffix goes in front, so "git.exe" is tried before "git.exe.exe". front() needs a
  // list with at least one entry.
  if (as_given.has_extension() && suffixes.front() != "") suffixes.insert(suffixes.begin(), "");
  auto found = [&](const stdfs::path& base) -> stdfs::path {
    for (const std::string& suffix : suffixes) {
      stdfs::path candidate = base;
      // += joins the text without a separator, where / would look for the suffix inside a folder.
      candidate += u8path(suffix);
      if (platform::is_program(candidate)) return candidate;
    }
    return {};
  };
  // A name with a separator is a path and skips the search; on Windows a colon counts too, as in
  // "C:git".
  if (name.find_first_of(platform::IS_WINDOWS ? "/\\:" : "/") != std::string_view::npos) return found(as_given);
  // Folder order comes before suffix order: one folder is tried with all suffixes before the next,
  // and the first match wins.
  for (const stdfs::path& dir : platform::program_folders()) {
    if (stdfs::path p = found(dir / as_given); !p.empty()) return p;
  }
  return {};
}

}  // namespace orvantis::fs
