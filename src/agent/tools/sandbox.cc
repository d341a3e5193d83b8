// The sandbox of the commands and file runs: which folders they may write, and what
// the page and the model are told about it. The sandbox itself is the process module's
// (the platform layer applies it in the child); this decides when it applies and with
// which folders. It is a second line behind the approval questions, never instead of
// them: the confinement of the file tools (`resolve`) is unchanged by it.
#include "agent/tools/tools.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent/tools/internal.h"
#include "common/fs.h"

namespace orvantis::tools {

namespace internal {

bool refused_write(std::string_view out, std::string_view err) {
  for (std::string_view sign : {"Permission denied", "Read-only file system", "Operation not permitted", "EACCES",
                                "EPERM", "EROFS"}) {
    if (out.find(sign) != std::string_view::npos || err.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

std::string sandbox_refusal_line(const std::vector<stdfs::path>& roots) {
  std::vector<std::string> names;
  for (const stdfs::path& p : roots) names.push_back(fs::utf8(p));
  return fmt::format("{}{}", SANDBOX_REFUSED, fmt::join(names, "、"));
}

}  // namespace internal

std::vector<stdfs::path> LocalTools::writable_roots() const {
  std::vector<stdfs::path> roots{workspace_};
  auto add = [&](const stdfs::path& p) {
    std::error_code ec;
    if (p.empty() || !p.is_absolute() || !stdfs::is_directory(p, ec)) return;
    stdfs::path full = internal::resolve_fully(p);
    if (std::find(roots.begin(), roots.end(), full) == roots.end()) roots.push_back(std::move(full));
  };
  std::error_code ec;
  stdfs::path temp = stdfs::temp_directory_path(ec);
  add(ec ? stdfs::path("/tmp") : temp);
  for (const std::string& raw : sandbox_.write_paths) {
    if (raw.empty() || raw.find('\0') != std::string::npos) continue;
    try {
      add(fs::expand_tilde(raw));
    } catch (const std::exception&) {
      // A link loop or an unreadable link: nothing to grant.
    }
  }
  return roots;
}

std::optional<process::Sandbox> LocalTools::sandbox() const {
  if (permissions_ == "full" || !sandbox_.enabled) return std::nullopt;
  if (!process::sandbox_support().available) return std::nullopt;
  process::Sandbox box;
  box.writable = writable_roots();
  box.network = sandbox_.network;
  return box;
}

Json LocalTools::sandbox_state() const {
  process::SandboxSupport support = process::sandbox_support();
  Json out = Json::object();
  out["active"] = false;
  out["kind"] = "none";
  out["abi"] = support.abi;
  std::string reason;
  if (permissions_ == "full") reason = "完全访问权限下命令不在沙箱里运行";
  else if (!sandbox_.enabled) reason = "设置里关掉了沙箱";
  else if (!support.available) reason = support.reason;
  if (!reason.empty()) {
    out["reason"] = reason;
    return out;
  }
  out["active"] = true;
  out["kind"] = support.kind;
  Json writable = Json::array();
  for (const stdfs::path& p : writable_roots()) writable.push_back(fs::utf8(p));
  out["writable"] = std::move(writable);
  out["network"] = sandbox_.network || !support.network;
  if (!sandbox_.network && !support.network) out["network_note"] = "这个系统的沙箱拦不住网络连接，设置里的禁止网络没有生效";
  return out;
}

std::string LocalTools::sandbox_prompt_line() const {
  if (!sandbox()) return "";
  std::vector<std::string> roots;
  for (const stdfs::path& p : writable_roots()) roots.push_back(fs::utf8(p));
  return fmt::format("命令在沙箱里运行：只能写这些目录（其他地方只读）：{}", fmt::join(roots, "、"));
}

}  // namespace orvantis::tools
