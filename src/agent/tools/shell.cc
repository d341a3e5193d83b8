// `run_command`: one command line in the user's own shell, inside a folder of the
// workspace. A short refusal list is tested first, before anything else. The child runs
// in a process group of its own, so the time limit and a stopped task end everything
// the command started in the foreground, not only the shell. Once the shell has exited,
// output still held open by a background process (a dev server started with "&") is
// drained for a short grace and the result returned; that process keeps running.
// Unless permissions are "full" the command runs in the sandbox (sandbox.cc), and a
// failure that reads like a refused write says so in one added line, so the model
// learns why instead of trying the same thing again.
#include "agent/tools/tools.h"

#include <chrono>
#include <fmt/format.h>

#include "agent/tools/internal.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/text.h"

namespace orvantis::tools {

const std::array<std::string_view, 13> DENY = {
    "rm -rf /", "rm -rf /*",  "rm -rf ~",           "mkfs",              "dd if=",     "of=/dev/", ":(){",
    "shutdown", "reboot",     "diskutil erasedisk", "diskutil reformat", "format c:", "del /f /s /q c:\\"};

static_assert(internal::KEEP_BYTES == 4 * (OUTPUT_LIMIT + 1));

namespace {

// How long output is still read after the shell has exited.
constexpr std::chrono::milliseconds EXIT_GRACE{300};

std::string _find_shell() {
  std::error_code ec;
  for (const std::string& c : internal::shell_candidates()) {
    if (!c.empty() && stdfs::exists(fs::u8path(c), ec)) return c;
  }
  return internal::shell_fallback();
}

std::vector<std::string> _shell_argv(const std::string& shell, const std::string& cmd) {
  std::string base = shell.substr(shell.find_last_of("/\\") + 1);
  base = text::to_lower_ascii(base);
  if (base == "cmd.exe" || base == "cmd") return {shell, "/c", cmd};
  if (base == "powershell" || base == "powershell.exe" || base == "pwsh" || base == "pwsh.exe")
    return {shell, "-NoProfile", "-NonInteractive", "-Command", cmd};
  return {shell, "-lc", cmd};
}

// True when the code point is white space in the Unicode sense.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True when `s` (valid UTF-8) holds nothing but white space.
bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (s[i + k] & 0x3F);
    if (!is_space(c)) return false;
    i += len;
  }
  return true;
}

}  // namespace

namespace internal {

process::Spec command_spec(const LocalTools& tools, const std::string& cmd, const std::string& cwd, bool outside) {
  // Shown and approved as a whole, a command with a NUL would run only up to it.
  if (cmd.find('\0') != std::string::npos) throw ToolError("命令里含有 NUL 字符（\\0），已拒绝执行：系统会在那里截断命令。");
  if (cwd.find('\0') != std::string::npos) throw ToolError("目录名里含有 NUL 字符（\\0），已拒绝执行。");
  std::string lowered = text::to_lower_ascii(cmd);
  for (std::string_view pattern : DENY) {
    if (lowered.find(pattern) != std::string::npos)
      throw ToolError(fmt::format("命令被安全策略拒绝：{}", pattern));
  }

  stdfs::path folder = tools.resolve(cwd);
  std::error_code ec;
  if (!stdfs::is_directory(folder, ec)) throw ToolError("目录不存在：" + cwd);

  process::Spec spec;
  spec.argv = _shell_argv(_find_shell(), cmd);
  spec.cwd = folder;
  spec.env = {{"ORVANTIS", "1"}};
  if (!outside) spec.sandbox = tools.sandbox();
  return spec;
}

}  // namespace internal

asio::awaitable<std::string> LocalTools::run_command(std::string cmd, std::string cwd, OutputFn live,
                                                     bool outside) const {
  process::Spec spec = internal::command_spec(*this, cmd, cwd, outside);
  // Whether a stream printed anything but white space past the part that is kept: a
  // stream of blanks is left out of the result, one with text further on is not.
  bool more[2] = {false, false};
  std::uint64_t seen[2] = {0, 0};
  process::Capture capture;
  capture.keep = internal::KEEP_BYTES;
  capture.on_output = [&](bool err, std::string_view bytes) {
    int k = err ? 1 : 0;
    if (seen[k] + bytes.size() > internal::KEEP_BYTES && !more[k]) {
      std::size_t from = seen[k] >= internal::KEEP_BYTES ? 0 : internal::KEEP_BYTES - seen[k];
      for (unsigned char c : bytes.substr(from)) more[k] = more[k] || !is_space(c) || c >= 0x80;
    }
    seen[k] += bytes.size();
    if (live) live(err, bytes);
  };
  process::Outcome o = co_await process::run(spec, std::chrono::seconds(command_timeout_), EXIT_GRACE, capture);
  if (o.timed_out) co_return fmt::format("命令超时（{} 秒），已终止", command_timeout_);

  std::string out = text::decode_lossy(o.out);
  std::string err = text::decode_lossy(o.err);
  std::string result = fmt::format("退出码 {}", o.exit_code);
  if (!is_blank(out) || more[0]) result += "\n" + text::first_chars(out, OUTPUT_LIMIT);
  if (!is_blank(err) || more[1]) result += "\n[stderr]\n" + text::first_chars(err, OUTPUT_LIMIT);
  if (spec.sandbox && o.exit_code != 0 && internal::refused_write(o.out, o.err)) result += "\n" + internal::sandbox_refusal_line(spec.sandbox->writable);
  co_return result;
}

}  // namespace orvantis::tools
