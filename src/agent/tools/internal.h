// Helpers shared by the files of the local tools; not part of the module's face.
// The platform choices (shell candidates, interpreter names, name comparison, line
// ends) each sit behind one function in platform.cc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "common/json.h"
#include "common/process.h"

struct stat;

namespace orvantis::tools {
struct RiskContext;
}

namespace orvantis::tools::internal {

namespace stdfs = std::filesystem;

// Bytes kept of each output stream of a child: every character takes at most four, so
// this many always hold the first OUTPUT_LIMIT characters whole, decoded exactly as
// the whole output would be. The rest is counted and dropped as it is read.
inline constexpr std::size_t KEEP_BYTES = 4 * (24000 + 1);

// Resolves an absolute path: every symbolic link along the part that exists is
// followed, "." and ".." are applied in order, a missing tail is kept as written.
stdfs::path resolve_fully(const stdfs::path& absolute);

// Whether a shell command is "danger" by what it runs and writes, read as a shell reads
// it (command_risk.cc); the plain patterns are checked by the caller.
bool command_is_danger(const std::string& cmd, const RiskContext& where);

// True when `name` is one of SKIP_DIRS.
bool is_skipped(std::string_view name);

// CR LF and lone CR become LF.
std::string normalize_newlines(std::string_view s);

// The last extension of a file name, lower-cased, with its dot; empty when the name's
// last dot is its first or last character, or when it has none.
std::string suffix_of(const stdfs::path& p);

// Whether the output of a failed child reads like a write the system refused.
bool refused_write(std::string_view out, std::string_view err);
// SANDBOX_REFUSED followed by the writable folders.
std::string sandbox_refusal_line(const std::vector<stdfs::path>& roots);

// Operating-system choices.
bool same_component(std::string_view a, std::string_view b);
bool component_less(std::string_view a, std::string_view b);
// Shell candidates in order of preference, and the fallback name.
std::vector<std::string> shell_candidates();
std::string shell_fallback();
// Interpreter names for ".py" files, in order of preference.
std::vector<std::string> python_names();
// What an LF in written text becomes on disk.
std::string_view line_end();
// The line end text written to a file takes: the one its present content `before` uses
// (CR LF when its first line ends so), else this system's own.
std::string_view line_end_for(const std::optional<std::string>& before);
// `content` with each bare LF made `eol` (an LF already after a CR is left alone).
std::string with_line_ends(std::string_view content, std::string_view eol);

}  // namespace orvantis::tools::internal

namespace orvantis::tools {
class LocalTools;
struct FileChange;
}

namespace orvantis::tools::internal {

// The child that runs `cmd` in the shell inside `cwd`, as `run_command` starts it: the
// refusal list first, then the folder, the shell, the marker variable and, unless
// `outside`, the sandbox. Throws ToolError as `run_command` does.
process::Spec command_spec(const LocalTools& tools, const std::string& cmd, const std::string& cwd, bool outside);

// Opens the resolved `target` beneath the workspace and checks that it is a regular
// file (`st` filled in). ToolError "文件不存在：{raw}" otherwise, or when it leads out.
fs::File open_regular(const LocalTools& tools, const stdfs::path& target, std::string_view raw, struct stat& st);

// Creates or truncates the file in place (keeping its permissions and links) and
// writes all of `data`. std::filesystem::filesystem_error on failure.
void write_whole(const LocalTools& tools, const stdfs::path& p, std::string_view data);

// Creates the missing folders of `dir` one at a time, each inside the one above opened
// beneath the workspace (unless permissions are "full").
void make_folders(const LocalTools& tools, const stdfs::path& dir);

// The file changes worked out before they are applied (change.cc, edit.cc); each
// throws ToolError for a call that cannot be done.
FileChange prepare_write(const LocalTools& tools, std::string_view path, std::string_view content);
FileChange prepare_edit(const LocalTools& tools, std::string_view path, std::string_view old_text,
                        std::string_view new_text, bool replace_all);
FileChange prepare_delete(const LocalTools& tools, std::string_view path);
// What the cards show of a write or an edit (see FileChange): the bytes before (none
// when the file did not exist; empty with a size when it was too large to read) and after.
Json change_view(std::string_view path, const std::optional<std::string>& before, std::uintmax_t before_size,
                 std::string_view after);
// The file an edit changes, read whole, with its fingerprint in `base`; nullopt when
// there is no file. ToolError for a folder or a file over EDIT_LIMIT.
std::optional<std::string> read_for_edit(const LocalTools& tools, const stdfs::path& target, std::string_view path,
                                         std::string& base);

// A regular file met by the walk of the workspace.
struct WalkedFile {
  const stdfs::path& absolute;
  const std::string& relative;  // platform separator
  std::uintmax_t size;
  std::int64_t mtime;
};

// Visits the workspace's listable files in path order (component by component) until
// `visit` returns false. Skipped folders and links to folders are not entered, names
// beginning with "." are not listed (hidden folders are entered), unreadable folders
// are passed over. A link is listed only when `admit_link` accepts its path (the
// caller's confinement rule), so a link that leads out of the workspace is neither
// listed nor packed. A workspace below a skipped folder has no file at all.
void walk(const stdfs::path& root, const std::function<bool(const stdfs::path&)>& admit_link,
          const std::function<bool(const WalkedFile&)>& visit);

}  // namespace orvantis::tools::internal
