// The program's side of the diff: opens the libgit2 module on first use and formats
// what it gives.
#include "agent/diff/diff.h"

#include <fmt/format.h>

#include "agent/diff/diff_module.h"
#include "common/module.h"

#ifndef ORVANTIS_DIFF_MODULE
#define ORVANTIS_DIFF_MODULE "orvantis-diff.so"
#endif

namespace orvantis::diff {
namespace {

const DiffEntries& entries() {
  static const module::Loaded loaded = module::load(ORVANTIS_DIFF_MODULE, DIFF_ENTRY);
  if (!loaded.entry) throw DiffError("助手自带的比较组件缺失或无法载入，请重新安装助手（" + loaded.error + "）");
  return *reinterpret_cast<DiffEntry>(loaded.entry)();
}

// git's form of a range: the count is left out when it is one.
std::string range(int start, int count) {
  return count == 1 ? fmt::format("{}", start) : fmt::format("{},{}", start, count);
}

}  // namespace

Diff compare(std::string_view before, std::string_view after, int context) {
  Diff out;
  std::string failure = entries().compare(before, after, context, out);
  if (!failure.empty()) throw DiffError("比较文件改动失败：" + failure);
  return out;
}

std::string unified(const Diff& d) {
  std::string out;
  for (const Hunk& h : d.hunks) {
    out += fmt::format("@@ -{} +{} @@\n", range(h.old_start, h.old_lines), range(h.new_start, h.new_lines));
    for (const Line& l : h.lines) {
      out += l.origin;
      if (l.origin == '\\') out += " No newline at end of file";
      else out += l.text;
      out += '\n';
    }
  }
  return out;
}

std::string content_id(std::string_view bytes) {
  std::string id;
  std::string failure = entries().content_id(bytes, id);
  if (!failure.empty()) throw DiffError("计算文件指纹失败：" + failure);
  return id;
}

}  // namespace orvantis::diff
