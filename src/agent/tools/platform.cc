// Per-system choices of the local tools, one small function each, so that the rest of
// the module reads the same on every system.
#include "agent/tools/internal.h"

#include "agent/tools/tools.h"
#include "common/fs.h"
#include "common/text.h"
#include "platform/platform.h"

namespace orvantis::tools::internal {
namespace {

// An unset variable comes back as an empty string, so shell_candidates() can hold empty entries.
std::string env(const char* name) { return platform::get_env(name).value_or(""); }

std::string which(std::string_view name) { return fs::which(name).string(); }

}  // namespace

// Folding covers ASCII letters only: on Windows "SRC" equals "src", but "É" and "é" stay
// different.
bool same_component(std::string_view a, std::string_view b) {
  if constexpr (IS_WINDOWS) return text::to_lower_ascii(a) == text::to_lower_ascii(b);
  return a == b;
}

// Folds exactly as same_component does, so names equal there are never ordered one before the
// other.
bool component_less(std::string_view a, std::string_view b) {
  if constexpr (IS_WINDOWS) return text::to_lower_ascii(a) < text::to_lower_ascii(b);
  return a < b;
}

std::vector<std::string> shell_candidates() {
  if constexpr (IS_WINDOWS) {
    return {env("COMSPEC"), which("pwsh"), which("powershell"), "C:\\Windows\\System32\\cmd.exe"};
  }
  return {env("SHELL"), "/bin/sh", "/system/bin/sh", which("bash"), which("sh")};
}

std::string shell_fallback() { return IS_WINDOWS ? "cmd.exe" : "sh"; }

std::vector<std::string> python_names() {
  if constexpr (IS_WINDOWS) return {"python", "python3", "py"};
  return {"python3", "python"};
}

std::string_view line_end() { return IS_WINDOWS ? "\r\n" : "\n"; }

// The first LF alone decides: "a\r\nb\n" has it at index 2 after a CR, giving CR LF. An absent
// file, or one without any LF, gets line_end().
std::string_view line_end_for(const std::optional<std::string>& before) {
  std::size_t nl = before ? before->find('\n') : std::string::npos;
  if (nl == std::string::npos) return line_end();
  return nl > 0 && (*before)[nl - 1] == '\r' ? "\r\n" : "\n";
}

std::string with_line_ends(std::string_view content, std::string_view eol) {
  // With LF as the target nothing is converted, so CR LF pairs already in the content stay.
  if (eol == "\n") return std::string(content);
  std::string out;
  out.reserve(content.size() + content.size() / 32);
  for (std::size_t i = 0; i < content.size(); ++i) {
    // Checking the preceding CR keeps a pair from doubling: for CR LF, "a\nb\r\n" becomes
    // "a\r\nb\r\n".
    if (content[i] == '\n' && (i == 0 || content[i - 1] != '\r')) {
      out.append(eol);
    } else {
      out += content[i];
    }
  }
  return out;
}

}  // namespace orvantis::tools::internal
