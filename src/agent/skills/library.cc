// The read side of the skill library: scan, the prompt index, the `read_skill`
// declaration and reader, and removal. Every call scans the folder afresh.
//
// A skill is addressed by its folder name first: folder names are unique on disk, the
// names skills declare for themselves are not, and a skill must not be able to stand in
// for another by declaring its name. A declared name still finds its skill when exactly
// one skill declares it and no folder is called that.
#include "agent/skills/skills.h"

#include <algorithm>
#include <system_error>

#include "agent/skills/contain.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/text.h"

namespace orvantis::skills {
namespace {

const char* const INDEX_HEADING = "你可以使用以下技能。需要时先调用 read_skill 读取全文，再照着执行：";
const char* const READ_SKILL_DESCRIPTION = "读取一个技能的完整说明。技能里通常包含完成某类任务的标准做法。";
const char* const NO_BODY = "（这个技能没有正文）";

std::string folder_name(const Skill& s) { return fs::utf8(s.dir.filename()); }

struct Refused {
  std::string folder;
  std::string reason;
};

struct Listing {
  std::vector<Skill> skills;
  std::vector<Refused> refused;
};

Listing list(const stdfs::path& dir) {
  Listing out;
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return out;
  std::vector<stdfs::path> entries;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  for (const stdfs::path& p : entries) {
    std::string raw;
    // One unreadable or refused file must not hide the other skills or fail the prompt.
    switch (detail::read_skill_file(p, raw)) {
      case detail::SkillFile::absent:
        continue;
      case detail::SkillFile::outside:
        out.refused.push_back({fs::utf8(p.filename()), "SKILL.md 是指向技能文件夹之外的链接"});
        continue;
      case detail::SkillFile::unresolved:
        out.refused.push_back({fs::utf8(p.filename()), "SKILL.md 是无法解析的链接"});
        continue;
      case detail::SkillFile::hard_linked:
        out.refused.push_back({fs::utf8(p.filename()), "SKILL.md 是硬链接，为安全起见已拒绝"});
        continue;
      case detail::SkillFile::ok:
        break;
    }
    SkillText parsed = parse_skill_text(raw);
    Skill s{p, "", "", std::move(parsed.body)};
    auto name = parsed.entries.find("name");
    if (name != parsed.entries.end()) s.name = detail::one_line(name->second);
    if (s.name.empty()) s.name = fs::utf8(p.filename());
    auto desc = parsed.entries.find("description");
    if (desc != parsed.entries.end()) s.description = desc->second;
    out.skills.push_back(std::move(s));
  }
  return out;
}

std::string joined_folders(const std::vector<const Skill*>& v) {
  std::string out;
  for (const Skill* s : v) out += (out.empty() ? "" : ", ") + folder_name(*s);
  return out;
}

const Refused* refused_folder(const Listing& all, std::string_view name) {
  for (const Refused& r : all.refused) {
    if (r.folder == name) return &r;
  }
  return nullptr;
}

// The skill `name` addresses: the folder of that name, else the one skill declaring it.
// Null when nothing matches or when the folder of that name was refused; throws
// SkillError when several skills declare the name.
const Skill* find(const Listing& all, std::string_view name) {
  for (const Skill& s : all.skills) {
    if (folder_name(s) == name) return &s;
  }
  if (refused_folder(all, name)) return nullptr;
  std::vector<const Skill*> declared;
  for (const Skill& s : all.skills) {
    if (s.name == name) declared.push_back(&s);
  }
  if (declared.size() > 1) {
    throw SkillError("有多个技能都叫 " + std::string(name) + "，请用文件夹名指明：" + joined_folders(declared));
  }
  return declared.empty() ? nullptr : declared.front();
}

// The refusal of a folder whose skill file leads out of it, so that asking for it by
// name says why instead of claiming there is no such skill.
void throw_if_refused(const Listing& all, std::string_view name) {
  if (const Refused* r = refused_folder(all, name)) throw SkillError("技能 " + r->folder + " 已被拒绝：" + r->reason);
}

}  // namespace

Json Skill::as_dict() const {
  return Json{{"name", name}, {"description", description}, {"path", fs::utf8(dir)}};
}

std::vector<Skill> scan(const stdfs::path& dir) { return list(dir).skills; }

namespace {

std::string index_of(const Listing& all) {
  for (const Refused& r : all.refused) log::print_err("跳过技能 " + detail::one_line(r.folder) + "：" + r.reason);
  if (all.skills.empty()) return "";
  std::string out = INDEX_HEADING;
  for (const Skill& s : all.skills) {
    std::string_view desc = s.description;
    desc = desc.substr(0, desc.find('\n'));
    std::string folder = detail::one_line(folder_name(s));
    // A skill whose declared name is not its folder's shows both, so that two skills
    // declaring one name can each be asked for.
    std::string handle = s.name == folder ? s.name : s.name + "（" + folder + "）";
    out += "\n- " + handle + "：" + text::first_chars(detail::one_line(desc), 200);
  }
  return out;
}

Json declarations_of(const Listing& all) {
  if (all.skills.empty()) return Json::array();
  Json params = {{"type", "object"},
                 {"properties", {{"name", {{"type", "string"}}}}},
                 {"required", Json::array({"name"})}};
  return Json::array({Json{{"type", "function"},
                           {"name", "read_skill"},
                           {"description", READ_SKILL_DESCRIPTION},
                           {"parameters", std::move(params)}}});
}

}  // namespace

std::string index_prompt(const stdfs::path& dir) { return index_of(list(dir)); }

Json declarations(const stdfs::path& dir) { return declarations_of(list(dir)); }

Offer offer(const stdfs::path& dir) {
  Listing all = list(dir);
  return {index_of(all), declarations_of(all)};
}

std::string read(std::string_view name, const stdfs::path& dir) {
  Listing all = list(dir);
  if (const Skill* s = find(all, name)) return s->body.empty() ? NO_BODY : s->body;
  throw_if_refused(all, name);
  std::string available;
  for (const Skill& s : all.skills) available += (available.empty() ? "" : ", ") + s.name;
  throw SkillError("没有这个技能：" + std::string(name) + "。可用技能：" +
                   (available.empty() ? "无" : available));
}

std::string remove(std::string_view name, const stdfs::path& dir) {
  Listing all = list(dir);
  const Skill* s = find(all, name);
  if (!s) {
    // A refused skill is still a folder the user may want gone.
    if (const Refused* r = refused_folder(all, name)) {
      stdfs::remove_all(dir / r->folder);
      return "已移除技能：" + r->folder;
    }
    throw SkillError("没有这个技能：" + std::string(name));
  }
  // A skill that is a link to a folder elsewhere: remove the link, not what it points to.
  stdfs::remove_all(s->dir);
  return "已移除技能：" + folder_name(*s);
}

}  // namespace orvantis::skills
