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

namespace orvantis::tools {
namespace {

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
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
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

// Size of what an entry points to; the link's own size when it dangles.
std::uintmax_t entry_size(const stdfs::directory_entry& e) {
  std::error_code ec;
  std::uintmax_t n = e.file_size(ec);
  if (!ec) return n;
  struct stat st;
  return ::lstat(e.path().c_str(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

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
  std::string name = p.filename().string();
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
    f = tools.open_resolved(target, O_RDONLY | O_NONBLOCK);
  } catch (const std::system_error&) {
    throw ToolError(fmt::format("文件不存在：{}", raw));
  }
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw ToolError(fmt::format("文件不存在：{}", raw));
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
  stdfs::create_directories(target.parent_path());
  std::string_view eol = internal::line_end();
  if (eol == "\n") {
    write_whole(*this, target, content);
  } else {
    std::string converted;
    for (char c : content) c == '\n' ? converted.append(eol) : converted.append(1, c);
    write_whole(*this, target, converted);
  }
  return fmt::format("已写入 {}（{} 字符）", target.string(), text::char_count(content));
}

std::string LocalTools::list_files(std::string_view path) const {
  stdfs::path target = resolve(path);
  std::error_code ec;
  stdfs::file_status st = stdfs::status(target, ec);
  if (!stdfs::exists(st)) throw ToolError(fmt::format("不存在：{}", path));
  if (stdfs::is_regular_file(st)) return file_line(stdfs::file_size(target), target.filename().string());

  struct Item {
    bool is_file;
    bool is_dir;
    std::string name;
    std::uintmax_t size;
  };
  std::vector<Item> items;
  for (const stdfs::directory_entry& e : stdfs::directory_iterator(target)) {
    std::string name = e.path().filename().string();
    if (internal::is_skipped(name)) continue;
    bool is_file = e.is_regular_file(ec);
    bool is_dir = !is_file && e.is_directory(ec);
    items.push_back({is_file, is_dir, std::move(name), is_file || !is_dir ? entry_size(e) : 0});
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
  std::error_code ec;
  stdfs::file_status st = stdfs::symlink_status(target, ec);
  if (!stdfs::exists(st)) throw ToolError(fmt::format("不存在：{}", path));
  if (target == workspace_) throw ToolError("不能删除工作目录本身");
  if (stdfs::is_directory(st)) {
    stdfs::remove_all(target);
  } else {
    stdfs::remove(target);
  }
  return fmt::format("已删除 {}", target.string());
}

}  // namespace orvantis::tools
