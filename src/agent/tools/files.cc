// The four file tools offered to the model. Each resolves its path first (confinement
// included) and then works on the resolved path only, never on the raw text; messages
// quote the path as the caller gave it.
#include "agent/tools/tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <system_error>

#include "agent/tools/internal.h"
#include "common/fs.h"
#include "common/text.h"
#include "platform/platform.h"

namespace orvantis::tools {
namespace internal {

// Creates or truncates the file in place (keeping its permissions and links) and
// writes all of `data`.
void write_whole(const LocalTools& tools, const stdfs::path& p, std::string_view data) {
  fs::File file;
  try {
    file = tools.open_resolved(p, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  } catch (const std::system_error& e) {
    throw stdfs::filesystem_error("cannot open file", p, e.code());
  }
  int fd = file.release();
  std::size_t off = 0;
  while (off < data.size()) {
    auto n = ::write(fd, data.data() + off, static_cast<unsigned>(std::min<std::size_t>(data.size() - off, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      throw stdfs::filesystem_error("cannot write file", p, ec);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw stdfs::filesystem_error("cannot write file", p, std::error_code(errno, std::generic_category()));
}

// Creates the missing folders of `dir` one at a time, each inside the one above opened
// beneath the workspace (unless permissions are "full"), so that no folder is made
// outside it through a link swapped in on the way.
void make_folders(const LocalTools& tools, const stdfs::path& dir) {
  if (tools.permissions() == "full") {
    stdfs::create_directories(dir);
    return;
  }
  stdfs::create_directories(tools.workspace());
  stdfs::path made = tools.workspace();
  for (const stdfs::path& c : dir.lexically_relative(tools.workspace())) {
    if (c.empty() || c == ".") continue;
    fs::File above;
    try {
      above = tools.open_resolved(made, O_RDONLY | platform::OPEN_DIRECTORY);
    } catch (const std::system_error& e) {
      throw stdfs::filesystem_error("cannot create folder", made, e.code());
    }
    if (platform::make_dir_at(above.get(), fs::utf8(c), 0777) != 0 && errno != EEXIST)
      throw stdfs::filesystem_error("cannot create folder", made / c, std::error_code(errno, std::generic_category()));
    made /= c;
  }
}

}  // namespace internal

namespace {

std::string file_line(std::uintmax_t size, const std::string& name) {
  return fmt::format("- {:>9} {}", size, name);
}

}  // namespace

namespace internal {

bool is_skipped(std::string_view name) {
  return std::find(SKIP_DIRS.begin(), SKIP_DIRS.end(), name) != SKIP_DIRS.end();
}

std::string normalize_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') {
      out += s[i];
    } else {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    }
  }
  return out;
}

std::string suffix_of(const stdfs::path& p) {
  std::string name = fs::utf8(p.filename());
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return text::to_lower_ascii(std::string_view(name).substr(dot));
}

}  // namespace internal

namespace internal {

fs::File open_regular(const LocalTools& tools, const stdfs::path& target, std::string_view raw, struct stat& st) {
  fs::File f;
  try {
    // Non-blocking, so that a pipe put in the file's place cannot hold the caller.
    f = tools.open_resolved(target, O_RDONLY | platform::OPEN_NONBLOCK);
  } catch (const std::system_error&) {
    throw ToolError(fmt::format("文件不存在：{}", raw));
  }
  if (platform::file_status(f.get(), st) != 0 || !S_ISREG(st.st_mode)) throw ToolError(fmt::format("文件不存在：{}", raw));
  return f;
}

}  // namespace internal

std::string LocalTools::read_file(std::string_view path) const {
  stdfs::path target = resolve(path);
  struct stat st;
  fs::File f = internal::open_regular(*this, target, path, st);
  if (static_cast<std::uintmax_t>(st.st_size) > MAX_INLINE) throw ToolError("文件超过 400KB，请用命令分段查看");
  std::optional<std::string> bytes = fs::read_all(f);
  if (!bytes) throw stdfs::filesystem_error("cannot read file", target, std::error_code(errno, std::generic_category()));
  return internal::normalize_newlines(text::decode_lossy(*bytes));
}

std::string LocalTools::write_file(std::string_view path, std::string_view content) const {
  stdfs::path target = resolve(path);
  std::error_code ec;
  if (stdfs::is_directory(target, ec)) throw ToolError(fmt::format("{} 是目录", path));
  internal::make_folders(*this, target.parent_path());
  internal::write_whole(*this, target, internal::with_line_ends(content, internal::line_end()));
  return fmt::format("已写入 {}（{} 字符）", fs::utf8(target), text::char_count(content));
}

std::string LocalTools::list_files(std::string_view path) const {
  stdfs::path target = resolve(path);
  fs::File folder;
  try {
    folder = open_resolved(target, O_RDONLY | platform::OPEN_NONBLOCK);
  } catch (const std::system_error&) {
    throw ToolError(fmt::format("不存在：{}", path));
  }
  struct stat st;
  if (platform::file_status(folder.get(), st) != 0) throw ToolError(fmt::format("不存在：{}", path));
  if (S_ISREG(st.st_mode)) return file_line(static_cast<std::uintmax_t>(st.st_size), fs::utf8(target.filename()));
  if (!S_ISDIR(st.st_mode)) throw ToolError(fmt::format("{} 不是文件或目录", path));

  struct Item {
    bool is_file;
    bool is_dir;
    std::string name;
    std::uintmax_t size;
  };
  std::vector<Item> items;
  // Read through the descriptor just opened, so the folder listed is the one checked.
  std::optional<std::vector<platform::Entry>> entries = platform::list_folder(folder.get());
  if (!entries) throw stdfs::filesystem_error("cannot list folder", target, std::error_code(errno, std::generic_category()));
  for (platform::Entry& e : *entries) {
    std::string name = std::move(e.name);
    if (internal::is_skipped(name)) continue;
    // What an entry points to; the link itself when it dangles.
    struct stat es;
    if (platform::status_at(folder.get(), name, es, true) != 0 && platform::status_at(folder.get(), name, es, false) != 0)
      continue;
    bool is_file = S_ISREG(es.st_mode);
    bool is_dir = S_ISDIR(es.st_mode);
    items.push_back({is_file, is_dir, std::move(name), is_dir ? 0 : static_cast<std::uintmax_t>(es.st_size)});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.is_file != b.is_file) return !a.is_file;
    return a.name < b.name;
  });
  if (items.empty()) return "(空目录)";
  std::string out;
  for (const Item& it : items) {
    if (!out.empty()) out += '\n';
    out += it.is_dir ? "d" + std::string(11, ' ') + it.name + "/" : file_line(it.size, it.name);
  }
  return out;
}

std::string LocalTools::delete_file(std::string_view path) const {
  stdfs::path target = resolve(path);
  if (target == workspace_) throw ToolError("不能删除工作目录本身");
  // Removed from a descriptor of its folder opened beneath the workspace, never by
  // path, so that a folder on the way swapped for a link cannot send the removal outside.
  fs::File parent;
  try {
    parent = open_resolved(target.parent_path(), O_RDONLY | platform::OPEN_DIRECTORY);
  } catch (const std::system_error&) {
    throw ToolError(fmt::format("不存在：{}", path));
  }
  std::string name = fs::utf8(target.filename());
  struct stat st;
  if (name.empty() || platform::status_at(parent.get(), name, st, false) != 0)
    throw ToolError(fmt::format("不存在：{}", path));
  try {
    fs::remove_tree_at(parent.get(), name);
  } catch (const std::system_error& e) {
    throw stdfs::filesystem_error("cannot remove", target, e.code());
  }
  return fmt::format("已删除 {}", fs::utf8(target));
}

}  // namespace orvantis::tools
