// Keeping a skill inside its folder. A skill comes from outside (a repository, a folder
// someone shared), and a link in it can point anywhere: a `SKILL.md` that links to the
// application's own configuration would hand its tokens to the model. So every path the
// library reads is resolved fully and must stay under the skill's resolved folder, and
// an install refuses a tree with a link that leads out of it. Links that stay inside are
// fine: repositories use them for shared files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvantis::skills::detail {

namespace stdfs = std::filesystem;

// True when `p` is `root` or lies below it; both must be canonical.
bool within(const stdfs::path& root, const stdfs::path& p);

enum class SkillFile { absent, ok, outside, unresolved, hard_linked };

// Reads `folder`/SKILL.md when it resolves to a regular file inside the folder's resolved
// path (the folder itself may be a link). The last step is opened without following a
// link, so a file swapped for a link after the check is not read. A file with more than
// one hard link is `hard_linked` and not read either: its other name may be anywhere,
// the application's configuration included. `absent` also covers a folder named
// SKILL.md and an unreadable file. Never throws.
SkillFile read_skill_file(const stdfs::path& folder, std::string& content);

// The first link in the tree under `root` (walked without following links) that does not
// resolve to an existing place inside `root`: its path relative to `root`, and whether it
// leads out (true) or cannot be resolved at all (false: missing target or a loop).
struct BadLink {
  stdfs::path relative;
  bool outside;
};
std::optional<BadLink> find_bad_link(const stdfs::path& root);

// For a link that cannot be resolved: whether its text, read without resolving the
// links it may pass through, already leads out of `root` (canonical). Only picks the
// message; either way the link is refused.
bool leads_out(const stdfs::path& root, const stdfs::path& link);

// The text on one line: every line break (LF, CR, VT, FF, NEL, U+2028, U+2029) and other
// control character becomes a blank, runs of blanks become one, both ends are trimmed.
std::string one_line(std::string_view s);

}  // namespace orvantis::skills::detail
