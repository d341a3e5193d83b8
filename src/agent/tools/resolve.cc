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

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "agent/tools/internal.h"
#include "common/fs.h"
#include "platform/platform.h"

namespace orvantis::tools {
namespace {

constexpr int MAX_LINKS = 40;

void check_no_nul(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) throw std::invalid_argument("路径中含有空字节");
}

// Pushes the components of `p` below its root so that the first one is popped first.
void push_components(std::vector<stdfs::path>& pending, const stdfs::path& p) {
  stdfs::path rel = p.relative_path();
  std::vector<stdfs::path> parts(rel.begin(), rel.end());
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

}  // namespace

namespace internal {

stdfs::path resolve_fully(const stdfs::path& absolute) {
  std::vector<stdfs::path> pending;
  push_components(pending, absolute);
  // The root as written: "/" here, a drive ("C:\\") or a share on Windows.
  stdfs::path done = absolute.root_path();
  int links = 0;
  while (!pending.empty()) {
    stdfs::path c = std::move(pending.back());
    pending.pop_back();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (done.has_relative_path()) done = done.parent_path();
      continue;
    }
    stdfs::path next = done / c;
    std::string target;
    int link = platform::read_link(next, target);
    if (link < 0) throw stdfs::filesystem_error("cannot read link", next, std::error_code(errno, std::generic_category()));
    if (link == 0) {
      done = std::move(next);
      continue;
    }
    if (++links > MAX_LINKS)
      throw stdfs::filesystem_error("too many levels of symbolic links", next,
                                    std::make_error_code(std::errc::too_many_symbolic_link_levels));
    stdfs::path t = fs::u8path(target);
    if (t.is_absolute()) done = t.root_path();
    push_components(pending, t);
  }
  return done;
}

}  // namespace internal

LocalTools::LocalTools(const stdfs::path& workspace, std::string permissions, int command_timeout,
                       SandboxSettings sandbox)
    : permissions_(std::move(permissions)), command_timeout_(command_timeout), sandbox_(std::move(sandbox)) {
  check_no_nul(fs::utf8(workspace));
  workspace_ = internal::resolve_fully(workspace.empty() ? stdfs::current_path() : stdfs::absolute(workspace));
}

stdfs::path LocalTools::resolve(std::string_view raw) const {
  check_no_nul(raw);
  stdfs::path p = fs::expand_tilde(raw);
  if (p.is_relative()) p = workspace_ / p;
  stdfs::path result = internal::resolve_fully(p.is_absolute() ? p : stdfs::absolute(p));
  if (permissions_ == "full") return result;

  auto r = result.begin();
  for (auto w = workspace_.begin(); w != workspace_.end(); ++w, ++r) {
    if (w->empty()) continue;  // a trailing separator of the workspace
    if (r == result.end() || !internal::same_component(fs::utf8(*w), fs::utf8(*r))) throw outside();
  }
  return result;
}

// The launcher takes no switches: the way out is another workspace, or the `permissions`
// setting of config.json, read at start.
ToolError LocalTools::outside() const {
  return ToolError("只能操作工作目录内的文件（" + fs::utf8(workspace_) + "）。需要访问其他位置，可以在页面的「账户」菜单里"
                   "换工作目录，或者把 config.json 里的 permissions 改成 \"full\" 后重启助手。");
}

fs::File LocalTools::open_resolved(const stdfs::path& resolved, int flags, unsigned mode) const {
  if (permissions_ == "full") {
    int fd = platform::open_path(resolved, flags, mode);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), fs::utf8(resolved));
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
