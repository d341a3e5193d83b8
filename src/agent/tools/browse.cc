// What the page's file explorer sees: the walk of the workspace, the newest-first file
// list built from it, and the preview record of one file.
//
// The walk is a depth-first descent with each folder's names sorted, which yields the
// whole tree in path order compared component by component (so "a/b" comes before
// "a-c"). That order lets `walk_files` stop after its limit, and lets the walk leave
// skipped folders such as node_modules unvisited: nothing inside them could pass.
#include "agent/tools/tools.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fmt/format.h>

#include "agent/tools/internal.h"
#include "common/fs.h"
#include "common/text.h"
#include "platform/platform.h"

namespace orvantis::tools {
namespace {

constexpr std::array<std::string_view, 8> IMAGE_SUFFIXES = {".bmp", ".gif", ".ico", ".jpg",
                                                           ".png", ".svg", ".jpeg", ".webp"};
constexpr char SEPARATOR = IS_WINDOWS ? '\\' : '/';

using Visit = std::function<bool(const internal::WalkedFile&)>;
using Admit = std::function<bool(const stdfs::path&)>;

// One name of a folder: its kind from the listing and, for what may be a file, the
// status of what it names (links followed), taken relative to the open folder.
struct Member {
  std::string name;
  platform::EntryKind kind;
  bool stated = false;
  struct stat st {};
};

// False once `visit` asked to stop.
bool walk_dir(const stdfs::path& dir, const std::string& rel, const Admit& admit_link, const Visit& visit) {
  using Kind = platform::EntryKind;
  std::vector<Member> names;
  if (fs::File d(platform::open_path(dir, O_RDONLY | platform::OPEN_DIRECTORY, 0)); d.get() >= 0) {
    if (std::optional<std::vector<platform::Entry>> entries = platform::list_folder(d.get())) {
      for (platform::Entry& e : *entries) names.push_back({std::move(e.name), e.kind});
    }
    std::sort(names.begin(), names.end(),
              [](const Member& a, const Member& b) { return internal::component_less(a.name, b.name); });
    // Files are looked at while the folder is open, by name beneath it, so the system
    // does not walk the whole path again for each; the folder is closed before any
    // sub-folder is opened, so a deep tree holds one descriptor at a time.
    for (Member& m : names) {
      if (m.kind == Kind::FOLDER || m.kind == Kind::LINK || internal::is_skipped(m.name)) continue;
      if (m.kind == Kind::UNKNOWN) {
        // The listing did not say: the name's own status tells a folder, a link (looked
        // at once admitted, below) or anything else, whose status this already is.
        if (platform::status_at(d.get(), m.name, m.st, false) != 0) continue;
        m.kind = S_ISDIR(m.st.st_mode) ? Kind::FOLDER : platform::is_link(m.st) ? Kind::LINK : Kind::FILE;
        m.stated = m.kind == Kind::FILE;
        continue;
      }
      if (m.name[0] == '.') continue;
      m.stated = platform::status_at(d.get(), m.name, m.st, true) == 0;
    }
  }

  for (Member& m : names) {
    const std::string& name = m.name;
    if (internal::is_skipped(name)) continue;
    stdfs::path child = dir / fs::u8path(name);
    std::string child_rel = rel.empty() ? name : rel + SEPARATOR + name;
    if (m.kind == Kind::FOLDER) {
      if (!walk_dir(child, child_rel, admit_link, visit)) return false;
      continue;
    }
    if (name[0] == '.') continue;
    if (m.kind == Kind::LINK) {
      if (!admit_link(child)) continue;
      // Looked at after the link was admitted, as the path the link now leads to.
      m.stated = platform::status_of(child, m.st) == 0;
    }
    if (!m.stated || !S_ISREG(m.st.st_mode)) continue;
    if (!visit({child, child_rel, static_cast<std::uintmax_t>(m.st.st_size), platform::modified_time(m.st).seconds}))
      return false;
  }
  return true;
}

}  // namespace

namespace internal {

void walk(const stdfs::path& root, const Admit& admit_link, const Visit& visit) {
  for (const auto& c : root) {
    if (is_skipped(fs::utf8(c))) return;
  }
  walk_dir(root, "", admit_link, visit);
}

}  // namespace internal

std::function<bool(const stdfs::path&)> LocalTools::admits() const {
  return [this](const stdfs::path& p) {
    try {
      resolve(fs::utf8(p));
      return true;
    } catch (const ToolError&) {
      return false;
    } catch (const std::invalid_argument&) {
      return false;
    } catch (const stdfs::filesystem_error&) {
      return false;  // a link loop
    }
  };
}

Json to_json(const WalkEntry& e) { return Json{{"path", e.path}, {"size", e.size}, {"mtime", e.mtime}}; }

std::vector<WalkEntry> LocalTools::walk_files(std::size_t limit) const {
  std::vector<WalkEntry> entries;
  if (limit == 0) return entries;
  internal::walk(workspace_, admits(), [&](const internal::WalkedFile& f) {
    entries.push_back({f.relative, f.size, f.mtime});
    return entries.size() < limit;
  });
  std::stable_sort(entries.begin(), entries.end(),
                   [](const WalkEntry& a, const WalkEntry& b) { return a.mtime > b.mtime; });
  return entries;
}

Json LocalTools::read_for_view(std::string_view path, std::uintmax_t limit) const {
  stdfs::path target = resolve(path);
  struct stat st;
  fs::File f = internal::open_regular(*this, target, path, st);
  auto size = static_cast<std::uintmax_t>(st.st_size);
  std::string suffix = internal::suffix_of(target);

  Json record = {{"kind", "image"}, {"size", size}, {"path", path}};
  if (std::find(IMAGE_SUFFIXES.begin(), IMAGE_SUFFIXES.end(), suffix) != IMAGE_SUFFIXES.end()) return record;
  if (size > limit) {
    record["kind"] = "too_big";
    record["message"] = fmt::format("文件太大（{} KB），这里看不了，下载后打开吧。", size / 1024);
    return record;
  }
  std::optional<std::string> bytes = fs::read_all(f);
  if (!bytes) throw stdfs::filesystem_error("cannot read file", target, std::make_error_code(std::errc::io_error));
  if (!text::is_valid_utf8(*bytes)) {
    record["kind"] = "binary";
    record["message"] = "这是二进制文件，这里看不了，下载后打开吧。";
    return record;
  }
  record["kind"] = "text";
  record["content"] = internal::normalize_newlines(*bytes);
  record["runnable"] = runnable_with(target).has_value();
  return record;
}

}  // namespace orvantis::tools
