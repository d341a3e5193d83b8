// Risk classification of a tool call, used by the approval rule and shown on the page.
// The rules err towards the higher level: an unknown name is "modify", never "safe",
// and a shell command is "danger" as soon as any pattern occurs anywhere in it. The
// patterns are plain substrings; the command is padded with one space on each side so
// that a pattern ending in a space also matches a command ending in that word.
#include "agent/tools/tools.h"

#include <algorithm>

#include "common/text.h"

namespace orvantis::tools {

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

std::string risk_level(std::string_view name, const Json& args) {
  if (std::find(READ_ONLY_TOOLS.begin(), READ_ONLY_TOOLS.end(), name) != READ_ONLY_TOOLS.end()) return "safe";
  if (name == "delete_file") return "danger";
  if (name == "run_command") {
    std::string cmd;
    if (args.is_object()) {
      auto it = args.find("cmd");
      if (it != args.end() && !it->is_null()) cmd = it->is_string() ? it->get<std::string>() : it->dump();
    }
    std::string padded = " " + text::trim(text::to_lower_ascii(cmd)) + " ";
    for (std::string_view p : DANGER_PATTERNS) {
      if (padded.find(p) != std::string::npos) return "danger";
    }
    return "modify";
  }
  return "modify";
}

}  // namespace orvantis::tools
