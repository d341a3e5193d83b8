// Running a workspace file with one click from the page: the runner is chosen by the
// file's suffix, the program found on the search path (never an interpreter of our
// own), and the run happens in the workspace folder so relative names inside a script
// mean the same as in the explorer. Like a command, the run has a process group of its
// own that is killed at the time limit and when the caller is cancelled, and the same
// sandbox as a command.
#include "agent/tools/tools.h"

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>

#include "agent/tools/internal.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/text.h"
#include "platform/platform.h"

namespace orvantis::tools {

const std::vector<Runner> RUNNERS = {
    {".py", {"@python", "-u"}},
    {".sh", {"bash"}},
    {".bash", {"bash"}},
    {".zsh", {"zsh"}},
    {".js", {"node"}},
    {".rb", {"ruby"}},
    {".php", {"php"}},
    {".ps1", {"@powershell", "-NoProfile", "-File"}},
    {".bat", {"@cmd", "/c"}},
    {".cmd", {"@cmd", "/c"}},
};

namespace {

// Exit code reported for a run that hit its time limit.
constexpr int TIMED_OUT_CODE = 124;
constexpr std::chrono::milliseconds EXIT_GRACE{300};

std::optional<std::string> on_path(std::string_view name) {
  stdfs::path p = fs::which(name);
  if (p.empty()) return std::nullopt;
  return fs::utf8(p);
}

std::optional<std::string> _find_python() {
  for (const std::string& name : internal::python_names()) {
    if (auto p = on_path(name)) return p;
  }
  return std::nullopt;
}

std::optional<std::string> find_program(const std::string& item) {
  if (item == "@python") return _find_python();
  if (item == "@powershell") {
    if (auto p = on_path("pwsh")) return p;
    return on_path("powershell");
  }
  if (item == "@cmd") {
    std::string comspec = platform::get_env("COMSPEC").value_or("");
    if (!comspec.empty()) return comspec;
    return on_path("cmd");
  }
  return on_path(item);
}

}  // namespace

std::optional<std::vector<std::string>> runnable_with(const stdfs::path& file) {
  std::string suffix = internal::suffix_of(file);
  for (const Runner& r : RUNNERS) {
    if (r.suffix != suffix) continue;
    std::optional<std::string> program = find_program(r.argv.front());
    if (!program) return std::nullopt;
    std::vector<std::string> argv{*program};
    argv.insert(argv.end(), r.argv.begin() + 1, r.argv.end());
    return argv;
  }
  return std::nullopt;
}

Json to_json(const RunResult& r) {
  return Json{{"exit_code", r.exit_code}, {"stdout", r.out}, {"stderr", r.err}};
}

asio::awaitable<RunResult> LocalTools::run_file(std::string path, int timeout, OutputFn live) const {
  // The system would cut the name at the NUL and run a different file than the one named.
  if (path.find('\0') != std::string::npos) throw ToolError("文件路径里含有 NUL 字符（\\0），已拒绝运行。");
  stdfs::path target = resolve(path);
  std::error_code ec;
  if (!stdfs::is_regular_file(target, ec)) throw ToolError(fmt::format("文件不存在：{}", path));
  std::optional<std::vector<std::string>> runner = runnable_with(target);
  if (!runner) throw ToolError("这种文件不知道该怎么运行");

  process::Spec spec;
  spec.argv = std::move(*runner);
  spec.argv.push_back(fs::utf8(target));
  spec.cwd = workspace_;
  spec.env = {{"PYTHONUNBUFFERED", "1"}};
  spec.sandbox = sandbox();
  process::Capture capture{internal::KEEP_BYTES, std::move(live)};
  process::Outcome o = co_await process::run(spec, std::chrono::seconds(timeout), EXIT_GRACE, std::move(capture));
  if (o.timed_out) co_return RunResult{TIMED_OUT_CODE, "", fmt::format("运行超过 {} 秒，已中止", timeout)};
  RunResult r{o.exit_code, text::first_chars(text::decode_lossy(o.out), OUTPUT_LIMIT),
               text::first_chars(text::decode_lossy(o.err), OUTPUT_LIMIT)};
  if (spec.sandbox && o.exit_code != 0 && internal::refused_write(o.out, o.err))
    r.err += (r.err.empty() || r.err.back() == '\n' ? "" : "\n") + internal::sandbox_refusal_line(spec.sandbox->writable);
  co_return r;
}

}  // namespace orvantis::tools
