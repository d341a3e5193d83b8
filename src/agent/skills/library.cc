// The read side of the skill library: scan, the prompt index, the `read_skill`
// declaration and reader, and removal. Every call scans the folder afresh.
#include "agent/skills/skills.h"

#include <algorithm>
#include <system_error>

#include "common/fs.h"
#include "common/text.h"

namespace orvantis::skills {
namespace {

const char* const INDEX_HEADING = "你可以使用以下技能。需要时先调用 read_skill 读取全文，再照着执行：";
const char* const READ_SKILL_DESCRIPTION = "读取一个技能的完整说明。技能里通常包含完成某类任务的标准做法。";
const char* const NO_BODY = "（这个技能没有正文）";

std::string folder_name(const Skill& s) { return s.dir.filename().string(); }

bool matches(const Skill& s, std::string_view name) { return s.name == name || folder_name(s) == name; }

}  // namespace

Json Skill::as_dict() const {
  return Json{{"name", name}, {"description", description}, {"path", dir.string()}};
}

std::vector<Skill> scan(const stdfs::path& dir) {
  std::vector<Skill> out;
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return out;
  std::vector<stdfs::path> entries;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  for (const stdfs::path& p : entries) {
    stdfs::path file = p / "SKILL.md";
    if (!stdfs::is_directory(p, ec) || !stdfs::is_regular_file(file, ec)) continue;
    // One unreadable file must not hide the other skills or fail the prompt.
    std::optional<std::string> raw = fs::read_file(file);
    if (!raw) continue;
    SkillText parsed = parse_skill_text(*raw);
    Skill s{p, "", "", std::move(parsed.body)};
    auto name = parsed.entries.find("name");
    s.name = name != parsed.entries.end() && !name->second.empty() ? name->second : p.filename().string();
    auto desc = parsed.entries.find("description");
    if (desc != parsed.entries.end()) s.description = desc->second;
    out.push_back(std::move(s));
  }
  return out;
}

std::string index_prompt(const stdfs::path& dir) {
  std::vector<Skill> all = scan(dir);
  if (all.empty()) return "";
  std::string out = INDEX_HEADING;
  for (const Skill& s : all) {
    std::string_view desc = s.description;
    desc = desc.substr(0, desc.find('\n'));
    out += "\n- " + s.name + "：" + text::first_chars(desc, 200);
  }
  return out;
}

Json declarations(const stdfs::path& dir) {
  if (scan(dir).empty()) return Json::array();
  Json params = {{"type", "object"},
                 {"properties", {{"name", {{"type", "string"}}}}},
                 {"required", Json::array({"name"})}};
  return Json::array({Json{{"type", "function"},
                           {"name", "read_skill"},
                           {"description", READ_SKILL_DESCRIPTION},
                           {"parameters", std::move(params)}}});
}

std::string read(std::string_view name, const stdfs::path& dir) {
  std::vector<Skill> all = scan(dir);
  for (const Skill& s : all) {
    if (matches(s, name)) return s.body.empty() ? NO_BODY : s.body;
  }
  std::string available;
  for (const Skill& s : all) available += (available.empty() ? "" : ", ") + s.name;
  throw SkillError("没有这个技能：" + std::string(name) + "。可用技能：" +
                   (available.empty() ? "无" : available));
}

std::string remove(std::string_view name, const stdfs::path& dir) {
  for (const Skill& s : scan(dir)) {
    if (!matches(s, name)) continue;
    // A skill that is a link to a folder elsewhere: remove the link, not what it points to.
    stdfs::remove_all(s.dir);
    return "已移除技能：" + folder_name(s);
  }
  throw SkillError("没有这个技能：" + std::string(name));
}

}  // namespace orvantis::skills
