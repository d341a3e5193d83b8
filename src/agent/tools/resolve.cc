// The path rule of the local tools. Every path a tool or a bridge route receives is
// expanded, joined to the workspace and resolved with symbolic links followed before
// the confinement test, so a link inside the workspace that points outside is refused
// and an absolute path that reaches into the workspace is accepted. Resolution walks
// the path one component at a time the way the kernel would: a link is replaced by its
// target (relative targets continue from the link's folder), ".." goes to the parent of
// the folder reached so far, and once a component is missing the rest is taken as
// written. A dangling link is followed too, so writing through it cannot create a file
// outside the workspace.
#include "agent/tools/tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "agent/tools/internal.h"
#include "common/fs.h"

namespace orvantis::tools {
namespace {

constexpr int MAX_LINKS = 40;

void check_no_nul(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) throw std::invalid_argument("路径中含有空字节");
}

std::string read_link(const std::string& p) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) throw stdfs::filesystem_error("cannot read link", p, std::error_code(errno, std::generic_category()));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Pushes the components of `p` so that the first one is popped first.
void push_components(std::vector<std::string>& pending, const stdfs::path& p) {
  std::vector<std::string> parts;
  for (const auto& c : p.relative_path()) parts.push_back(c.string());
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

std::string parent_of(const std::string& p) {
  std::size_t slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

}  // namespace

namespace internal {

stdfs::path resolve_fully(const stdfs::path& absolute) {
  std::vector<std::string> pending;
  push_components(pending, absolute);
  std::string done = "/";
  int links = 0;
  while (!pending.empty()) {
    std::string c = std::move(pending.back());
    pending.pop_back();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      done = parent_of(done);
      continue;
    }
    std::string next = done == "/" ? "/" + c : done + "/" + c;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      done = std::move(next);
      continue;
    }
    if (++links > MAX_LINKS)
      throw stdfs::filesystem_error("too many levels of symbolic links", next,
                                    std::make_error_code(std::errc::too_many_symbolic_link_levels));
    std::string target = read_link(next);
    if (!target.empty() && target[0] == '/') done = "/";
    push_components(pending, target);
  }
  return done;
}

}  // namespace internal

LocalTools::LocalTools(const stdfs::path& workspace, std::string permissions, int command_timeout)
    : permissions_(std::move(permissions)), command_timeout_(command_timeout) {
  check_no_nul(workspace.native());
  workspace_ = internal::resolve_fully(workspace.empty() ? stdfs::current_path() : stdfs::absolute(workspace));
}

stdfs::path LocalTools::resolve(std::string_view raw) const {
  check_no_nul(raw);
  stdfs::path p = fs::expand_tilde(raw);
  if (p.is_relative()) p = workspace_ / p;
  stdfs::path result = internal::resolve_fully(p);
  if (permissions_ == "full") return result;

  auto r = result.begin();
  for (auto w = workspace_.begin(); w != workspace_.end(); ++w, ++r) {
    if (r == result.end() || !internal::same_component(w->native(), r->native())) throw outside();
  }
  return result;
}

// The launcher takes no switches: the way out is another workspace, or the `permissions`
// setting of config.json, read at start.
ToolError LocalTools::outside() const {
  return ToolError("只能操作工作目录内的文件（" + workspace_.string() + "）。需要访问其他位置，可以在页面的「账户」菜单里"
                   "换工作目录，或者把 config.json 里的 permissions 改成 \"full\" 后重启助手。");
}

fs::File LocalTools::open_resolved(const stdfs::path& resolved, int flags, unsigned mode) const {
  if (permissions_ == "full") {
    int fd = ::open(resolved.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), resolved.string());
    return fs::File(fd);
  }
  try {
    return fs::open_beneath(workspace_, resolved, flags, mode);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::cross_device_link) throw outside();
    throw;
  }
}

}  // namespace orvantis::tools
