// File changes seen before they are made. A write, an edit or a deletion is first
// worked out against the file as it is (`prepare_change`): the bytes it will write, the
// diff the cards show, and a fingerprint of what was there. Applying it (`apply_change`)
// takes the fingerprint again and writes only when it has not moved, so what the user
// allowed is exactly what is written, and a file saved in an editor meanwhile is never
// overwritten with a change computed from its old text.
//
// The fingerprint is the content's id for files up to FINGERPRINT_LIMIT bytes (read
// anyway to be diffed or edited), size and modification time past it, the same for the
// list of everything in a folder to be deleted, and the link's own status for a link.
#include "agent/tools/tools.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fmt/format.h>

#include "agent/diff/diff.h"
#include "agent/tools/internal.h"
#include "common/fs.h"
#include "common/text.h"
#include "platform/platform.h"

namespace orvantis::tools {
namespace {

// Past this size a file's fingerprint is its size and time, not its content.
constexpr std::uintmax_t FINGERPRINT_LIMIT = 64u << 20;
// Bytes looked at for a NUL, as git does, to call a content binary.
constexpr std::size_t BINARY_PROBE = 8000;
// Lines, and characters of each, shown of a file or folder to be deleted.
constexpr std::size_t HEAD_LINES = 20;
constexpr std::size_t HEAD_LINE_CHARS = 300;

struct OnDisk {
  enum Kind { NONE, FILE, FOLDER, LINK, OTHER } kind = NONE;
  std::uintmax_t size = 0;
  platform::FileTime mtime;
  std::optional<std::string> bytes;  // a file's content, when it was read
};

std::string time_text(const platform::FileTime& t) { return fmt::format("{}.{:09}", t.seconds, t.nanoseconds); }

// What is at `target` now. A file is read when it is at most `read_limit` bytes. Links
// are followed unless `own` (a deletion removes the link itself).
OnDisk look(const LocalTools& tools, const stdfs::path& target, std::uintmax_t read_limit, bool own) {
  OnDisk out;
  struct stat st;
  if (own) {
    fs::File parent;
    try {
      parent = tools.open_resolved(target.parent_path(), O_RDONLY | platform::OPEN_DIRECTORY);
    } catch (const std::system_error&) {
      return out;
    }
    std::string name = fs::utf8(target.filename());
    if (name.empty() || platform::status_at(parent.get(), name, st, false) != 0) return out;
    if (platform::is_link(st)) {
      out.kind = OnDisk::LINK;
      out.mtime = platform::modified_time(st);
      return out;
    }
  }
  // A folder is told apart first: not every system opens one as a file.
  std::error_code ec;
  if (stdfs::is_directory(target, ec)) {
    out.kind = OnDisk::FOLDER;
    return out;
  }
  fs::File f;
  try {
    f = tools.open_resolved(target, O_RDONLY | platform::OPEN_NONBLOCK);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory) return out;
    throw stdfs::filesystem_error("cannot open file", target, e.code());
  }
  if (platform::file_status(f.get(), st) != 0)
    throw stdfs::filesystem_error("cannot read file", target, std::error_code(errno, std::generic_category()));
  out.mtime = platform::modified_time(st);
  if (S_ISDIR(st.st_mode)) {
    out.kind = OnDisk::FOLDER;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.kind = OnDisk::OTHER;
    return out;
  }
  out.kind = OnDisk::FILE;
  out.size = static_cast<std::uintmax_t>(st.st_size);
  if (out.size <= read_limit) {
    out.bytes = fs::read_all(f);
    if (!out.bytes) throw stdfs::filesystem_error("cannot read file", target, std::error_code(errno, std::generic_category()));
    out.size = out.bytes->size();
  }
  return out;
}

// Everything below a folder, links not followed: relative paths in walk order.
struct FolderList {
  std::vector<std::string> paths;
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
  std::string listing;  // one line per entry: path, size, time
};

FolderList list_below(const stdfs::path& folder) {
  FolderList out;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(folder, stdfs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const stdfs::directory_entry& e = *it;
    std::string rel = fs::utf8(e.path().lexically_relative(folder));
    std::error_code sec;
    bool regular = e.is_regular_file(sec) && !e.is_symlink(sec);
    std::uintmax_t size = regular ? e.file_size(sec) : 0;
    out.listing += fmt::format("{}\t{}\t{}\n", rel, size, e.is_symlink(sec) ? "l" : e.is_directory(sec) ? "d" : "f");
    if (regular) {
      ++out.files;
      out.bytes += size;
    }
    out.paths.push_back(std::move(rel));
  }
  std::sort(out.paths.begin(), out.paths.end());
  return out;
}

// The fingerprint of what `look` saw (read again for a folder). Every look that feeds
// one reads files up to FINGERPRINT_LIMIT (or, for an edit, refuses larger ones), so
// the same file always gets the same kind of fingerprint.
std::string fingerprint(const OnDisk& d, const stdfs::path& target) {
  switch (d.kind) {
    case OnDisk::NONE:
      return "";
    case OnDisk::FILE:
      if (d.bytes) return "c:" + diff::content_id(*d.bytes);
      return fmt::format("s:{}:{}", d.size, time_text(d.mtime));
    case OnDisk::FOLDER:
      return "d:" + diff::content_id(list_below(target).listing);
    case OnDisk::LINK:
      return "l:" + time_text(d.mtime);
    case OnDisk::OTHER:
      return "o:" + time_text(d.mtime);
  }
  return "";
}

bool looks_binary(std::string_view bytes) {
  return bytes.substr(0, BINARY_PROBE).find('\0') != std::string_view::npos;
}

std::string size_text(std::uintmax_t bytes) {
  if (bytes < 1024) return fmt::format("{} 字节", bytes);
  if (bytes < (1u << 20)) return fmt::format("{:.1f} KB", bytes / 1024.0);
  if (bytes < (1u << 30)) return fmt::format("{:.1f} MB", bytes / 1048576.0);
  return fmt::format("{:.1f} GB", bytes / 1073741824.0);
}

// A line of the file as the page shows it: without the CR of a CR LF, valid UTF-8.
std::string shown(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return text::decode_lossy(line);
}

std::size_t count_lines(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t n = static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
  return s.back() == '\n' ? n : n + 1;
}

}  // namespace

bool changes_files(std::string_view name) {
  return name == "write_file" || name == "edit_file" || name == "delete_file";
}

namespace internal {

Json change_view(std::string_view path, const std::optional<std::string>& before, std::uintmax_t before_size,
                 std::string_view after) {
  Json v = Json::object();
  v["kind"] = !before ? "create" : *before == after && before_size == after.size() ? "same" : "modify";
  v["path"] = std::string(path);
  bool binary = (before && looks_binary(*before)) || looks_binary(after);
  bool big = before_size > DIFF_LIMIT || after.size() > DIFF_LIMIT;
  if (binary || big) {
    std::string sizes = before ? fmt::format("{} → {}", size_text(before_size), size_text(after.size()))
                               : size_text(after.size());
    v["summary"] = fmt::format("{}（{}），不逐行显示", binary ? "二进制文件" : "大文件", sizes);
    return v;
  }
  diff::Diff d = diff::compare(before ? *before : std::string_view(), after);
  v["added"] = d.added;
  v["removed"] = d.removed;
  // The diff text, cut at a whole line once it passes the limit.
  std::string text;
  std::size_t lines = 0, cut = 0;
  auto add = [&](const std::string& line) {
    ++lines;
    if (text.size() + line.size() + 1 > DIFF_TEXT_LIMIT || cut) {
      ++cut;
      return;
    }
    text += line;
    text += '\n';
  };
  for (const diff::Hunk& h : d.hunks) {
    add(fmt::format("@@ -{},{} +{},{} @@", h.old_start, h.old_lines, h.new_start, h.new_lines));
    for (const diff::Line& l : h.lines)
      add(l.origin == '\\' ? std::string("\\ 文件末尾没有换行") : std::string(1, l.origin) + shown(l.text));
  }
  v["diff"] = std::move(text);
  v["lines"] = lines;
  if (cut) v["cut"] = cut;
  return v;
}

}  // namespace internal

namespace {

// The view of a deletion.
Json deletion_view(std::string_view path, const OnDisk& d, const stdfs::path& target) {
  Json v = Json::object();
  v["kind"] = "delete";
  v["path"] = std::string(path);
  if (d.kind == OnDisk::FOLDER) {
    FolderList list = list_below(target);
    v["folder"] = true;
    v["files"] = list.files;
    v["size"] = list.bytes;
    std::string head;
    for (std::size_t i = 0; i < list.paths.size() && i < HEAD_LINES; ++i) head += list.paths[i] + "\n";
    v["head"] = text::decode_lossy(head);
    v["entries"] = list.paths.size();
    return v;
  }
  if (d.kind == OnDisk::LINK) {
    v["summary"] = "符号链接（只删除链接本身）";
    return v;
  }
  v["size"] = d.size;
  bool binary = d.bytes && looks_binary(*d.bytes);
  if (binary || d.size > DIFF_LIMIT) {
    v["summary"] = fmt::format("{}（{}）", binary ? "二进制文件" : "大文件", size_text(d.size));
    return v;
  }
  std::string_view rest = *d.bytes;
  std::string head;
  for (std::size_t i = 0; i < HEAD_LINES && !rest.empty(); ++i) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    head += text::first_chars(shown(line), HEAD_LINE_CHARS) + "\n";
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  v["line_count"] = count_lines(*d.bytes);
  v["head"] = std::move(head);
  return v;
}

// The tail of a write's result: what it changed.
std::string write_outcome(const Json& view) {
  std::string kind = view.value("kind", "");
  if (kind == "same") return "：内容没有变化";
  if (!view.contains("added")) return kind == "create" ? "：新文件" : "";
  if (kind == "create") return fmt::format("：新文件，+{} 行", view["added"].get<std::size_t>());
  return fmt::format("：−{} +{} 行", view["removed"].get<std::size_t>(), view["added"].get<std::size_t>());
}

}  // namespace

namespace internal {

FileChange prepare_write(const LocalTools& tools, std::string_view path, std::string_view content) {
  FileChange c;
  c.target = tools.resolve(path);
  OnDisk now = look(tools, c.target, FINGERPRINT_LIMIT, false);
  if (now.kind == OnDisk::FOLDER) throw ToolError(fmt::format("{} 是目录", path));
  if (now.kind == OnDisk::OTHER) throw ToolError(fmt::format("{} 不是普通文件", path));
  std::optional<std::string> before = now.kind == OnDisk::FILE ? std::optional<std::string>(now.bytes.value_or(""))
                                                               : std::nullopt;
  // A file keeps the line ends it has; a new one gets this system's.
  std::string bytes = with_line_ends(content, line_end_for(before));
  c.view = change_view(path, before, now.size, bytes);
  c.base = fingerprint(now, c.target);
  c.done = fmt::format("已写入 {}（{} 字符）{}", fs::utf8(c.target), text::char_count(content), write_outcome(c.view));
  c.bytes = std::move(bytes);
  return c;
}

FileChange prepare_delete(const LocalTools& tools, std::string_view path) {
  FileChange c;
  c.target = tools.resolve(path);
  if (c.target == tools.workspace()) throw ToolError("不能删除工作目录本身");
  OnDisk now = look(tools, c.target, FINGERPRINT_LIMIT, true);
  if (now.kind == OnDisk::NONE) throw ToolError(fmt::format("不存在：{}", path));
  c.view = deletion_view(path, now, c.target);
  c.base = fingerprint(now, c.target);
  c.done = fmt::format("已删除 {}", fs::utf8(c.target));
  return c;
}

std::optional<std::string> read_for_edit(const LocalTools& tools, const stdfs::path& target, std::string_view path,
                                         std::string& base) {
  OnDisk now = look(tools, target, EDIT_LIMIT, false);
  if (now.kind == OnDisk::FOLDER) throw ToolError(fmt::format("{} 是目录", path));
  if (now.kind != OnDisk::FILE) return std::nullopt;
  if (!now.bytes) throw ToolError(fmt::format("{} 超过 {} MB，不能用 edit_file 修改", path, EDIT_LIMIT >> 20));
  base = fingerprint(now, target);
  return std::move(now.bytes);
}

}  // namespace internal

LocalTools::Applied LocalTools::apply_change(const FileChange& c) const {
  if (c.failure) return {*c.failure, false};
  try {
    OnDisk now = look(*this, c.target, FINGERPRINT_LIMIT, c.tool == "delete_file");
    if (fingerprint(now, c.target) != c.base)
      return {fmt::format("执行失败：{} 在显示改动之后被改过（可能是用户在编辑器里保存了它），这次没有{}。"
                          "请先用 read_file 重新读取它，再按现在的内容决定怎么改。",
                          c.path, c.tool == "delete_file" ? "删除" : "写入"),
              false};
    if (c.tool == "delete_file") {
      delete_file(c.path);
    } else {
      internal::make_folders(*this, c.target.parent_path());
      internal::write_whole(*this, c.target, *c.bytes);
    }
    return {c.done, true};
  } catch (const ToolError& e) {
    return {"执行失败：" + e.message(), false};
  } catch (const std::exception& e) {
    return {"执行异常：" + describe(e), false};
  }
}

}  // namespace orvantis::tools
