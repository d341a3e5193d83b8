// Installing a skill: pick and check the target name, bring the source in (a shallow
// git clone, or a copy of a local folder), make sure `SKILL.md` sits at the top, moving
// it up from the one subfolder that holds it when a repository keeps its skill one level
// down, and check that no link in the result leads out of it.
//
// All of that happens in a private staging folder beside the library (on the same file
// system, so the final step is one rename); a failure at any step removes the staging
// folder, so a failed install leaves nothing behind and a half-copied skill is never
// visible to a scan.
//
// Links: a copied folder keeps the links that stay inside it as links (rewritten
// relative, so they point at the copy), and a link that leads out of the source or
// cannot be resolved refuses the install; nothing outside the source is ever copied.
// A clone is checked the same way after git has written it.
//
// The name comes from outside (the page, or the tail of an address) and becomes a folder
// under the skills folder, so a name that is a path of its own is refused. git runs from
// an argument vector, with "--" before the source so that an address can never be read
// as an option, without terminal prompts (a clone that wants a password fails at once
// instead of hanging until the limit) and with the transports limited to the network
// ones a user means by an address.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "agent/skills/contain.h"
#include "agent/skills/skills.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/text.h"
#include "platform/platform.h"

namespace orvantis::skills {
namespace {

namespace asio = boost::asio;

bool is_git_source(std::string_view s) {
  return s.starts_with("http://") || s.starts_with("https://") || s.starts_with("git@");
}

void check_name(const std::string& name) {
  bool bad = name == "." || name == ".." || name.find('/') != std::string::npos ||
             name.find('\\') != std::string::npos || name.find('\0') != std::string::npos;
  if (bad) throw SkillError("技能名称不合法：" + name + "。名称里不能有路径分隔符，也不能是 . 或 ..");
  // The folder name is shown on its own line in the prompt's index of skills.
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw SkillError("技能名称不合法：名称里不能有换行等控制字符");
    }
  }
}

// A private folder under the skills folder, removed with everything in it unless its
// content has been moved away.
struct Staging {
  stdfs::path path;
  explicit Staging(const stdfs::path& dir) {
    path = fs::make_temporary_folder(dir, ".orvantis-install-");
  }
  ~Staging() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
};

// What git says on one line, as a terminal would show it: a progress line is rewritten
// in place with "\r", so only its last state counts.
std::string as_shown(std::string_view raw) {
  std::string out;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t nl = raw.find('\n', start);
    std::string_view line = raw.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::size_t cr = line.find_last_of('\r');
    if (cr != std::string_view::npos) line.remove_prefix(cr + 1);
    if (!line.empty()) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

process::Outcome run_git(const stdfs::path& target, std::string_view source, std::chrono::milliseconds limit,
                         const Progress& progress) {
  process::Spec spec;
  spec.argv = {"git", "clone", "--progress", "--depth", "1", "--", std::string(source), fs::utf8(target)};
  spec.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_ALLOW_PROTOCOL", "http:https:ssh"}};
  // git's progress comes on stderr as lines rewritten with "\r"; the latest state is
  // passed on, at most a few times a second.
  process::Capture capture;
  capture.keep = std::size_t{1} << 20;
  std::string tail;
  auto last = std::chrono::steady_clock::time_point{};
  capture.on_output = [&](bool err, std::string_view bytes) {
    if (!err || !progress) return;
    tail.append(bytes);
    if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
    auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::milliseconds(200)) return;
    std::string_view t = tail;
    while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
    std::size_t cut = t.find_last_of("\r\n");
    if (cut != std::string_view::npos) t.remove_prefix(cut + 1);
    if (t.empty()) return;
    last = now;
    progress("正在克隆：" + text::decode_lossy(t));
  };
  // A private loop: this runs on a worker thread, never on the bridge's loop.
  asio::io_context ctx;
  auto result = asio::co_spawn(ctx, process::run(spec, limit, std::chrono::milliseconds(300), capture), asio::use_future);
  ctx.run();
  return result.get();
}

void clone(const stdfs::path& target, std::string_view source, std::chrono::milliseconds limit,
           const Progress& progress) {
  if (fs::which("git").empty()) throw SkillError("没有找到 git，请先安装 git");
  process::Outcome o;
  try {
    o = run_git(target, source, limit, progress);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) throw SkillError("没有找到 git，请先安装 git");
    throw;
  }
  if (o.timed_out) throw SkillError("克隆超时");
  if (o.exit_code != 0) throw SkillError("克隆失败：" + text::first_chars(text::decode_lossy(as_shown(o.err)), 300));
}

[[noreturn]] void refuse_link(const stdfs::path& rel, bool outside) {
  if (outside) throw SkillError("技能来源里的链接指向来源之外：" + fs::utf8(rel) + "。为安全起见，已拒绝安装。");
  throw SkillError("技能来源里的链接无法解析（目标不存在或形成循环）：" + fs::utf8(rel) + "。为安全起见，已拒绝安装。");
}

// Copies one file of the source, opened beneath the source's root: a folder on the way
// swapped for a link after the listing cannot bring in a file from outside.
void copy_file_beneath(const stdfs::path& root, const stdfs::path& from, const stdfs::path& to) {
  fs::File in;
  try {
    in = fs::open_beneath(root, from, O_RDONLY | platform::OPEN_NONBLOCK);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::cross_device_link) refuse_link(from.lexically_relative(root), true);
    throw stdfs::filesystem_error("cannot read", from, e.code());
  }
  struct stat st {};
  if (platform::file_status(in.get(), st) != 0 || !S_ISREG(st.st_mode)) return;  // no longer a file: not skill content
  // A hard-linked SKILL.md may be another name of any file of the user's (the
  // application's configuration included); the copy would carry its content in.
  if (st.st_nlink > 1 && from.filename() == "SKILL.md") {
    throw SkillError("技能来源里的 SKILL.md 是硬链接：" + fs::utf8(from.lexically_relative(root)) +
                     "。为安全起见，已拒绝安装。");
  }
  fs::File out(platform::open_path(to, O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 07777));
  if (out.get() < 0) throw stdfs::filesystem_error("cannot write", to, std::error_code(errno, std::generic_category()));
  char buf[65536];
  for (;;) {
    int n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw stdfs::filesystem_error("cannot read", from, std::error_code(errno, std::generic_category()));
    if (n == 0) return;
    for (int off = 0; off < n;) {
      int w = static_cast<int>(::write(out.get(), buf + off, static_cast<unsigned>(n - off)));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw stdfs::filesystem_error("cannot write", to, std::error_code(errno, std::generic_category()));
      off += w;
    }
  }
}

// Copies a tree without following links. `from` is reached from the canonical `root`
// through folders only, so it is canonical too. The listing of each folder is taken before
// anything is written, and the staging folder is skipped, so a source that contains the
// skills folder cannot make the copy chase its own output.
void copy_tree(const stdfs::path& from, const stdfs::path& to, const stdfs::path& root, const stdfs::path& skip) {
  std::vector<stdfs::directory_entry> entries{stdfs::directory_iterator(from), stdfs::directory_iterator()};
  std::sort(entries.begin(), entries.end());  // the first refused link is the same on every run
  stdfs::create_directory(to);
  for (const stdfs::directory_entry& e : entries) {
    std::error_code ec;
    if (stdfs::equivalent(e.path(), skip, ec)) continue;
    stdfs::path dest = to / e.path().filename();
    stdfs::file_status st = e.symlink_status();
    if (stdfs::is_symlink(st)) {
      stdfs::path real = stdfs::canonical(e.path(), ec);
      if (ec) refuse_link(e.path().lexically_relative(root), detail::leads_out(root, e.path()));
      if (!detail::within(root, real)) refuse_link(e.path().lexically_relative(root), true);
      stdfs::create_symlink(real.lexically_relative(from), dest);
    } else if (stdfs::is_directory(st)) {
      copy_tree(e.path(), dest, root, skip);
    } else if (stdfs::is_regular_file(st)) {
      copy_file_beneath(root, e.path(), dest);
    }
    // Sockets, pipes and devices are not skill content; reading a pipe would block.
  }
}

// Moves every entry of `sub` up into `target`. An entry that meets one of the same name
// at the top replaces it: the skill's own files matter more than what surrounds them. An
// entry named like `sub` itself takes the subfolder's place once the rest has moved.
void move_up(const stdfs::path& target, const stdfs::path& sub) {
  std::string sub_name = fs::utf8(sub.filename());
  std::vector<stdfs::path> entries;
  for (const auto& e : stdfs::directory_iterator(sub)) entries.push_back(e.path());
  stdfs::path same_name;
  for (const stdfs::path& p : entries) {
    if (p.filename() == sub_name) {
      same_name = p;
      continue;
    }
    stdfs::path dest = target / p.filename();
    if (stdfs::exists(stdfs::symlink_status(dest))) stdfs::remove_all(dest);
    stdfs::rename(p, dest);
  }
  if (!same_name.empty()) {
    stdfs::path parked = target / fs::u8path(".orvantis-move-" + sub_name);
    stdfs::rename(same_name, parked);
    stdfs::remove(sub);
    stdfs::rename(parked, target / fs::u8path(sub_name));
  }
}

void settle(const stdfs::path& target) {
  std::error_code ec;
  if (stdfs::is_regular_file(target / "SKILL.md", ec)) return;
  std::vector<stdfs::path> found;
  for (stdfs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    // Only real folders: moving the entries of a linked one would move what it points to.
    if (it->is_directory(ec2) && !it->is_symlink(ec2) && stdfs::is_regular_file(it->path() / "SKILL.md", ec2)) {
      found.push_back(it->path());
    }
  }
  if (found.size() != 1) throw SkillError("这个来源里没有找到 SKILL.md");
  move_up(target, found.front());
}

}  // namespace

std::string derive_name(std::string_view source) {
  std::string_view s = source;
  // In the short form "git@host:path" the path starts after the first ":"; the host is
  // never part of the name.
  if (s.starts_with("git@") && s.find(':') != std::string_view::npos) s.remove_prefix(s.find(':') + 1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  std::size_t slash = s.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  std::size_t dot = last.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && dot != last.size() - 1) last = last.substr(0, dot);
  // One pass, left to right: what a deletion joins together is not looked at again.
  std::string name;
  for (std::size_t i = 0; i < last.size();) {
    if (last.substr(i, 4) == ".git") {
      i += 4;
    } else {
      name += last[i++];
    }
  }
  return name;
}

std::string install(std::string_view source, std::string_view name, const stdfs::path& dir,
                    std::chrono::milliseconds clone_limit, const Progress& progress) {
  // The text would be cut at the NUL on its way to git, or to the file system.
  if (source.find('\0') != std::string_view::npos) throw SkillError("技能来源里含有 NUL 字符（\\0），已拒绝安装。");
  fs::create_dirs(dir);
  std::string target_name = name.empty() ? derive_name(source) : std::string(name);
  check_name(target_name);
  stdfs::path target = target_name.empty() ? dir : dir / fs::u8path(target_name);
  if (stdfs::exists(stdfs::symlink_status(target))) {
    throw SkillError("技能已存在：" + target_name + "。先移除再装。");
  }
  Staging staging(dir);
  stdfs::path work = staging.path / "skill";
  if (is_git_source(source)) {
    clone(work, source, clone_limit, progress);
  } else {
    std::error_code ec;
    stdfs::path from = stdfs::canonical(fs::expand_tilde(source), ec);
    if (ec || !stdfs::is_directory(from, ec)) throw SkillError("目录不存在：" + std::string(source));
    copy_tree(from, work, from, staging.path);
  }
  auto check_links = [&] {
    if (std::optional<detail::BadLink> bad = detail::find_bad_link(work)) refuse_link(bad->relative, bad->outside);
  };
  check_links();
  settle(work);
  // Moving a subfolder up can turn a link that stayed inside the source into one that
  // leaves the skill, so the check looks at the finished tree.
  check_links();
  if (stdfs::exists(stdfs::symlink_status(target))) {
    throw SkillError("技能已存在：" + target_name + "。先移除再装。");
  }
  stdfs::rename(work, target);
  return "已安装技能：" + target_name;
}

}  // namespace orvantis::skills
