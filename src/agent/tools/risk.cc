// Risk classification of a tool call, used by the approval rule and shown on the page.
// The rules err towards the higher level: an unknown name is "modify", never "safe".
//
// A shell command is "danger" as soon as one of DANGER_PATTERNS occurs in it outside
// quotes: the command is lower-cased, the inside of its quotes blanked, and it is
// padded with one space on each side, so that a pattern ending in a space also matches
// a command ending in that word. A quoted argument is text, not a command (git commit
// -m "rm it"); code handed over in quotes (sh -c "…", python -c "…") is caught by the
// reading below. Substrings alone are easy to dodge, so the patterns are only a floor:
// the command is also read the way a shell reads it and judged by its words
// (command_risk.cc).
#include "agent/tools/tools.h"

#include <algorithm>

#include "agent/tools/internal.h"
#include "common/text.h"

namespace orvantis::tools {
namespace {

// The command with the inside of each '…' and "…" replaced by blanks; a backslash
// outside quotes keeps the next character as it is.
std::string blank_quoted(std::string_view cmd) {
  std::string out(cmd);
  char quote = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (quote == 0) {
      if (c == '\\') {
        ++i;
      } else if (c == '\'' || c == '"') {
        quote = c;
      }
      continue;
    }
    if (c == quote) {
      quote = 0;
    } else if (quote == '"' && c == '\\' && i + 1 < out.size()) {
      out[i] = ' ';
      out[++i] = ' ';
    } else {
      out[i] = ' ';
    }
  }
  return out;
}

}  // namespace

const std::array<std::string_view, 69> DANGER_PATTERNS = {
    // removing files and disks, owners and permissions, other users, processes,
    // redirection to an absolute path
    "rm ", "rm -", "rmdir", "unlink", "dd ", "mkfs", "diskutil", "fdisk", "chmod", "chown", "chflags", "sudo",
    "su -", "doas", "kill", "pkill", "killall", "mv ", "trash", "srm", "> /", ">> /",
    // piping into a shell
    "curl | sh", "curl|sh", "wget | sh", "wget|sh", "| sh", "|sh", "| bash", "|bash", "| zsh", "|zsh",
    // evaluating generated text
    "eval $(", "eval `",
    // history, system settings, shutdown, global installs
    "git push", "git reset --hard", "git clean -", "launchctl", "defaults write", "nvram", "shutdown", "reboot",
    "halt", "pip install -g", "npm install -g", "brew uninstall", ":(){",
    // the Windows forms
    "del /f", "del /s", "rd /s", "rmdir /s", "format ", "diskpart", "reg delete", "reg add", "takeown", "icacls",
    "attrib -r", "cacls", "net user", "net localgroup", "sc delete", "schtasks /delete", "taskkill /f", "bcdedit",
    "vssadmin delete", "shutdown /s", "shutdown /r", "wmic"};

std::string risk_level(std::string_view name, const Json& args, const RiskContext& where) {
  if (std::find(READ_ONLY_TOOLS.begin(), READ_ONLY_TOOLS.end(), name) != READ_ONLY_TOOLS.end()) return "safe";
  if (name == "delete_file") return "danger";
  // A program started in the background is a command like any other.
  if (name == "run_command" || name == "start_process") {
    std::string cmd;
    if (args.is_object()) {
      auto it = args.find("cmd");
      if (it != args.end() && !it->is_null()) cmd = it->is_string() ? it->get<std::string>() : it->dump();
    }
    std::string padded = " " + text::trim(text::to_lower_ascii(blank_quoted(cmd))) + " ";
    for (std::string_view p : DANGER_PATTERNS) {
      if (padded.find(p) != std::string::npos) return "danger";
    }
    return internal::command_is_danger(cmd, where) ? "danger" : "modify";
  }
  return "modify";
}

}  // namespace orvantis::tools
