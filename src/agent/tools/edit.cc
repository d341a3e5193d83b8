// `edit_file`: a passage of a file replaced by another, so that changing a line does
// not mean sending the whole file again. The passage must occur exactly; a text that
// occurs nowhere, or in several places without `replace_all`, is refused with what the
// model needs to try again (how many matches, on which lines).
//
// Line ends: the model sees files with LF line ends (`read_file` gives them so), so in
// a file whose lines mostly end in CR LF both texts have their bare LFs read as CR LF,
// and the file keeps its line ends. A passage that matches only as given (a file of
// mixed ends) is taken as given.
#include "agent/tools/tools.h"

#include <algorithm>
#include <fmt/format.h>

#include "agent/tools/internal.h"
#include "common/fs.h"
#include "common/text.h"

namespace orvantis::tools {

namespace {

// Most line numbers named in a refusal.
constexpr std::size_t NAMED_LINES = 20;

bool mostly_crlf(std::string_view s) {
  std::size_t crlf = 0, lf = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\n') continue;
    (i > 0 && s[i - 1] == '\r') ? ++crlf : ++lf;
  }
  return crlf > lf;
}

// Bare LFs as CR LF.
std::string with_crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
    out += s[i];
  }
  return out;
}

// Where `needle` occurs in `hay`, without overlaps.
std::vector<std::size_t> occurrences(std::string_view hay, std::string_view needle) {
  std::vector<std::size_t> at;
  for (std::size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + needle.size()))
    at.push_back(p);
  return at;
}

std::string line_numbers(std::string_view hay, const std::vector<std::size_t>& at) {
  std::vector<std::string> names;
  std::size_t line = 1, from = 0;
  for (std::size_t i = 0; i < at.size() && i < NAMED_LINES; ++i) {
    line += static_cast<std::size_t>(std::count(hay.begin() + static_cast<std::ptrdiff_t>(from),
                                                hay.begin() + static_cast<std::ptrdiff_t>(at[i]), '\n'));
    from = at[i];
    names.push_back(std::to_string(line));
  }
  std::string out = fmt::format("{}", fmt::join(names, "、"));
  if (at.size() > NAMED_LINES) out += " 等";
  return out;
}

}  // namespace

namespace internal {

FileChange prepare_edit(const LocalTools& tools, std::string_view path, std::string_view old_text,
                        std::string_view new_text, bool replace_all) {
  if (old_text.empty()) throw ToolError("old_text 不能为空；要新建文件或整体重写，请用 write_file");
  if (old_text == new_text) throw ToolError("old_text 和 new_text 相同，没有要改的内容");
  FileChange c;
  c.target = tools.resolve(path);
  std::optional<std::string> before = read_for_edit(tools, c.target, path, c.base);
  if (!before) throw ToolError(fmt::format("文件不存在：{}（新建文件请用 write_file）", path));
  if (!text::is_valid_utf8(*before))
    throw ToolError(fmt::format("{} 不是 UTF-8 文本，edit_file 只能修改 UTF-8 文件；确需修改请用 write_file 写入完整内容", path));

  std::string old_bytes(old_text), new_bytes(new_text);
  if (mostly_crlf(*before)) {
    new_bytes = with_crlf(new_text);
    std::string crlf_old = with_crlf(old_text);
    if (crlf_old != old_text && before->find(crlf_old) != std::string::npos) old_bytes = std::move(crlf_old);
  }
  std::vector<std::size_t> at = occurrences(*before, old_bytes);
  if (at.empty())
    throw ToolError(fmt::format(
        "在 {} 中没有找到 old_text。old_text 必须与文件内容逐字一致（包括空格、缩进和换行）。"
        "请先用 read_file 重新读取这个文件，从中原样复制要替换的部分再试。",
        path));
  if (at.size() > 1 && !replace_all)
    throw ToolError(fmt::format(
        "old_text 在 {} 中出现了 {} 次（第 {} 行），不知道该改哪一处，这次没有修改。"
        "请在 old_text 里多带几行上下文，让它只出现一次；要改掉所有出现处，就把 replace_all 设为 true。",
        path, at.size(), line_numbers(*before, at)));

  std::string after;
  after.reserve(before->size() + at.size() * new_bytes.size());
  std::size_t from = 0;
  for (std::size_t p : at) {
    after.append(*before, from, p - from);
    after += new_bytes;
    from = p + old_bytes.size();
  }
  after.append(*before, from, std::string::npos);

  c.view = change_view(path, before, before->size(), after);
  std::string counts = c.view.contains("added") ? fmt::format("−{} +{} 行", c.view["removed"].get<std::size_t>(),
                                                              c.view["added"].get<std::size_t>())
                                                : "改动较大，不逐行统计";
  c.done = fmt::format("已修改 {}：{}", path, counts);
  if (at.size() > 1) c.done += fmt::format("（替换了 {} 处）", at.size());
  c.bytes = std::move(after);
  return c;
}

}  // namespace internal

std::string LocalTools::edit_file(std::string_view path, std::string_view old_text, std::string_view new_text,
                                  bool replace_all) const {
  FileChange c = internal::prepare_edit(*this, path, old_text, new_text, replace_all);
  internal::write_whole(*this, c.target, *c.bytes);
  return c.done;
}

}  // namespace orvantis::tools
