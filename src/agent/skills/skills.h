// The skill library: folders under the skills folder that each hold a `SKILL.md`,
// offered to the model as a short index in the system prompt and, in full, through the
// `read_skill` tool. Stateless functions over the folder: nothing is cached, every call
// looks at the disk again. May call the configuration store (for the folder), the file
// system and, for installs from a repository, the `git` program.
//
// Threads: `scan`, `index_prompt`, `declarations`, `offer`, `read` and `remove` look at
// the whole folder, which with many skills takes milliseconds: they may run on the
// bridge's loop or, with a large library, on a worker (`offer` does, once per task). `install` blocks for as long as a copy or a clone takes (up to
// the clone limit) and must run off the loop (io::run_blocking); it runs its own private
// event loop for the child process and is safe on any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "common/error.h"
#include "common/json.h"

namespace orvantis::skills {

namespace stdfs = std::filesystem;

ORVANTIS_DEFINE_ERROR(SkillError);

inline constexpr std::chrono::milliseconds CLONE_LIMIT{180'000};

// A `SKILL.md` taken apart: its front-matter entries and its body.
struct SkillText {
  std::map<std::string, std::string> entries;
  std::string body;
};

// Reads the text of a `SKILL.md` (UTF-8, CR LF and lone CR read as LF). Front matter
// exists only when the text starts with "---" and a later LF + "---" closes it; each
// front-matter line with a ":" is one entry (key trimmed; value trimmed, then stripped of
// ASCII quotes at both ends). A value ">" or "|" (optionally followed by "-" or "+")
// takes the following lines indented deeper than its key: trimmed and joined with
// blanks for ">", with LF for "|". Never throws.
SkillText parse_skill_text(std::string_view raw);

struct Skill {
  stdfs::path dir;
  std::string name;         // front-matter `name`, else the folder's name
  std::string description;  // front-matter `description`, else ""
  std::string body;

  // {name, description, path} for the page.
  Json as_dict() const;
};

// The skills in `dir`, sorted by folder name: direct subfolders (links to folders count)
// holding a regular file `SKILL.md` that resolves inside the folder. A `SKILL.md` that is
// a link leading out of its folder, or one that cannot be resolved, is left out (the index
// reports it on standard error, `read` names the reason); so is one that cannot be read.
// `name` is always one line. Never throws for a missing folder.
std::vector<Skill> scan(const stdfs::path& dir = config::skills_dir());

// The index for the system prompt: a heading line, then "- {name}：{first line of the
// description, at most 200 characters}" per skill, where {name} is followed by the folder
// name in full-width brackets when the two differ. Line breaks of every kind inside a
// name or folder name are folded, so each skill is exactly one line. Empty text when there
// is no skill.
std::string index_prompt(const stdfs::path& dir = config::skills_dir());

// The `read_skill` tool declaration in a one-element array, or an empty array when there
// is no skill.
Json declarations(const stdfs::path& dir = config::skills_dir());

// What a task offers the model, from one look at the folder: the index as `index_prompt`
// gives it and the declarations as `declarations` gives them.
struct Offer {
  std::string index;
  Json declarations;
};
Offer offer(const stdfs::path& dir = config::skills_dir());

// The body of the skill `name` addresses, or "（这个技能没有正文）" for an empty body. The
// folder of that name comes first; otherwise the one skill that declares the name. Throws
// SkillError when several skills declare it (naming their folders), when the folder's
// `SKILL.md` was refused (saying why), and when nothing matches (naming the available
// skills).
std::string read(std::string_view name, const stdfs::path& dir = config::skills_dir());

// The target name derived from an install source: trailing "/" dropped, last path
// component, the part from its last "." dropped when that "." is neither first nor last,
// then every ".git" deleted. "x.github.io" gives "xhub".
std::string derive_name(std::string_view source);

// Installs a skill from a git address ("http://", "https://", "git@": shallow clone) or a
// local folder (copied; links that stay inside the folder are kept as links) into
// `dir`/{name}, where {name} is `name` or, when empty, derived from the source. A source
// whose `SKILL.md` sits one folder down has that folder's entries moved up. Everything is
// prepared in a staging folder inside `dir` and renamed into place at the end; every
// failure removes it, so nothing is left behind. Returns "已安装技能：{name}". Throws
// SkillError for a name that would leave the skills folder or holds a control character,
// a source holding a NUL byte, an existing target, a missing folder, a failed or timed-out
// clone, a source without `SKILL.md`, and a link that leads out of the source or cannot
// be resolved. Other file-system failures pass through as
// std::filesystem::filesystem_error. Blocking; see the top of this file.
// `progress`, when set, hears how a clone is getting on ("正在克隆：…"), a few times a
// second at most, on the calling thread.
using Progress = std::function<void(const std::string&)>;
std::string install(std::string_view source, std::string_view name = {},
                    const stdfs::path& dir = config::skills_dir(),
                    std::chrono::milliseconds clone_limit = CLONE_LIMIT, const Progress& progress = {});

// Deletes the folder of the skill `name` addresses (as for `read`; a folder whose
// `SKILL.md` was refused can be removed by its name too). Returns "已移除技能：{folder}".
// Throws SkillError when nothing or several skills match; file-system failures pass
// through.
std::string remove(std::string_view name, const stdfs::path& dir = config::skills_dir());

}  // namespace orvantis::skills
