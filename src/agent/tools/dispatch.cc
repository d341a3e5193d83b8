// The model's side of the local tools: their declarations and `dispatch`, which turns
// every outcome of a call into the text the model reads. Only cancellation leaves
// `dispatch` as an exception, so stopping a task still ends a running command.
#include "agent/tools/tools.h"

#include <fmt/format.h>
#include <stdexcept>

#include "agent/tools/internal.h"

namespace orvantis::tools {
namespace {

// Builds one entry of the tool list: name, description and a JSON schema object for the arguments.
// Each name must equal a string that dispatch or prepare_change compares against, and each key in
// `required` is one that they read without a fallback.
Json declaration(const char* name, const char* description, Json properties, Json required) {
  Json parameters = {{"type", "object"}, {"properties", std::move(properties)}};
  // A null `required` leaves the key out altogether instead of sending null; list_files passes
  // nullptr because its only argument has a default.
  if (!required.is_null()) parameters["required"] = std::move(required);
  return Json{{"type", "function"}, {"name", name}, {"description", description},
              {"parameters", std::move(parameters)}};
}

Json string_property(const char* description = nullptr) {
  Json p = {{"type", "string"}};
  if (description) p["description"] = description;
  return p;
}

// A required argument the call did not bring.
struct MissingArgument {
  std::string key;
};

// The argument `key` as text: absent gives `fallback` (or MissingArgument when there is
// none); any value that is not a JSON string is refused rather than converted.
std::string text_arg(const Json& args, const char* key, const char* fallback = nullptr) {
  if (!args.is_object() || !args.contains(key)) {
    // The test is on the pointer, so an empty string is a real fallback: `name` of start_process
    // may be absent, while a key read without a third argument is mandatory.
    if (fallback) return fallback;
    // This type does not derive from std::exception, so a caller needs a catch clause of its own
    // for it.
    throw MissingArgument{key};
  }
  const Json& v = args.at(key);
  // An explicit null also ends here, even for a key with a fallback; flag_arg and count_arg treat
  // null as absent instead.
  if (!v.is_string()) throw std::invalid_argument(fmt::format("参数 '{}' 应为字符串，收到的是 {}", key, v.type_name()));
  return v.get<std::string>();
}

// The argument `key` as a truth value; absent gives false.
bool flag_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || args.at(key).is_null()) return false;
  const Json& v = args.at(key);
  if (!v.is_boolean()) throw std::invalid_argument(fmt::format("参数 '{}' 应为布尔值，收到的是 {}", key, v.type_name()));
  return v.get<bool>();
}

// The argument `key` as a whole number of at least 0; absent gives nullopt.
std::optional<std::uint64_t> count_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || args.at(key).is_null()) return std::nullopt;
  const Json& v = args.at(key);
  // Tested first because a value above the int64_t maximum fits only the unsigned form. The next
  // line takes non-negative numbers stored as signed; -1 and 3.0 match neither and are refused.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  throw std::invalid_argument(fmt::format("参数 '{}' 应为不小于 0 的整数，收到的是 {}", key, v.dump()));
}

}  // namespace

// Works out a change without applying it. Bad arguments and errors derived from std::exception end
// up as text in `failure` instead of reaching the caller, so `failure` has to be looked at first.
FileChange LocalTools::prepare_change(std::string_view name, const Json& args) const {
  FileChange c;
  try {
    // Read before the name is compared, so an unknown tool called without a path is reported as a
    // missing argument.
    std::string path = text_arg(args, "path");
    if (name == "write_file") {
      c = internal::prepare_write(*this, path, text_arg(args, "content"));
    } else if (name == "edit_file") {
      // Two separate statements fix the order of the checks: with both missing, old_text is the
      // one reported. Inside a single call the evaluation order would be up to the compiler.
      std::string old_text = text_arg(args, "old_text");
      std::string new_text = text_arg(args, "new_text");
      c = internal::prepare_edit(*this, path, old_text, new_text, flag_arg(args, "replace_all"));
    } else if (name == "delete_file") {
      c = internal::prepare_delete(*this, path);
    } else {
      c.failure = "未知工具：" + std::string(name);
    }
    // Set only after the branches, since each prepare call replaces the whole of `c`. A throw
    // skips this line, so a change that failed that way gets no path here.
    c.path = std::move(path);
  } catch (const MissingArgument& m) {
    c.failure = "缺少参数：'" + m.key + "'";
  } catch (const ToolError& e) {
    c.failure = "执行失败：" + e.message();
  } catch (const std::exception& e) {
    c.failure = "执行异常：" + describe(e);
  }
  // Placed after the handlers so that it holds for failed changes too.
  c.tool = std::string(name);
  // Covers a failure returned by a prepare call as well as one caught above: a failed change never
  // carries a view.
  if (c.failure) c.view = nullptr;
  return c;
}

Json LocalTools::declarations() const {
  return Json::array({
      declaration("run_command", "在本机执行 shell 命令。这是你主要的干活方式。",
                  {{"cmd", string_property("要执行的命令")}, {"cwd", string_property("相对工作目录，默认当前目录")}},
                  Json::array({"cmd"})),
      declaration("read_file", "读取文本文件", {{"path", string_property()}}, Json::array({"path"})),
      declaration("write_file", "创建或覆盖文件，这是把成果交给用户的方式",
                  {{"path", string_property()}, {"content", string_property()}}, Json::array({"path", "content"})),
      declaration("list_files", "列出目录内容", {{"path", string_property("默认当前目录")}}, nullptr),
      declaration("delete_file", "删除文件或目录", {{"path", string_property()}}, Json::array({"path"})),
      declaration("edit_file",
                  "修改已有文件：把文件中的 old_text 原样替换成 new_text。改已有文件时优先用它，"
                  "不要用 write_file 重写整个文件。old_text 必须与文件内容逐字一致（包括空格、缩进和换行），"
                  "并且在文件中只出现一次：多带几行上下文来唯一定位，或者把 replace_all 设为 true 替换所有出现处。",
                  {{"path", string_property()},
                   {"old_text", string_property("要替换的原文，从文件中原样复制")},
                   {"new_text", string_property("替换成的新内容")},
                   {"replace_all", Json{{"type", "boolean"}, {"description", "替换所有出现处，默认 false"}}}},
                  Json::array({"path", "old_text", "new_text"})),
  });
}

// Kept apart from declarations() because dispatch knows these three names only when it is given a
// Processes; without one they are answered as unknown tools.
Json process_declarations() {
  return Json::array({
      declaration("start_process",
                  "在后台启动一个会一直运行的程序（开发服务器、文件监视、python -m http.server 这类），不等它结束："
                  "等它几秒，返回进程编号、最初的输出，以及它在本机监听的地址。会一直运行的程序不要用 run_command，"
                  "那样任务会一直等到超时。后台进程在任务结束后继续运行，最多同时 8 个。",
                  {{"cmd", string_property("要在后台运行的命令")},
                   {"cwd", string_property("相对工作目录，默认当前目录")},
                   {"name", string_property("给用户看的名字，比如“网站预览”")}},
                  Json::array({"cmd"})),
      declaration("process_output",
                  "读后台进程的新输出（标准输出和错误输出按到达顺序合在一起），并告诉你它是否还在运行、退出码是多少。",
                  {{"id", string_property("start_process 返回的进程编号，比如 p1")},
                   {"since", Json{{"type", "integer"}, {"description", "从第几个字节读起，默认接着上次读到的地方"}}}},
                  Json::array({"id"})),
      declaration("stop_process", "停止一个后台进程，连同它启动的所有子进程。",
                  {{"id", string_property("进程编号，比如 p1")}}, Json::array({"id"})),
  });
}

// `name` and `args` are taken by value because this is a coroutine: references could dangle once
// it suspends. `live` is handed on only to run_command.
asio::awaitable<std::string> LocalTools::dispatch(std::string name, Json args, OutputFn live,
                                                  Processes* processes) const {
  try {
    if (processes && name == "start_process") {
      std::string cmd = text_arg(args, "cmd");
      std::string cwd = text_arg(args, "cwd", ".");
      std::string label = text_arg(args, "name", "");
      co_return co_await processes->start(*this, std::move(cmd), std::move(cwd), std::move(label));
    }
    if (processes && name == "process_output") {
      std::string id = text_arg(args, "id");
      // Without `since`, nullopt is passed on, which stays distinct from an explicit 0.
      co_return processes->output(id, count_arg(args, "since"));
    }
    if (processes && name == "stop_process") co_return co_await processes->stop(text_arg(args, "id"));
    if (name == "run_command") {
      std::string cmd = text_arg(args, "cmd");
      std::string cwd = text_arg(args, "cwd", ".");
      co_return co_await run_command(std::move(cmd), std::move(cwd), std::move(live));
    }
    if (name == "read_file") co_return read_file(text_arg(args, "path"));
    // Problems with the arguments are already text in the change's `failure` here, so they do not
    // reach the handlers below.
    if (changes_files(name)) co_return apply_change(prepare_change(name, args)).output;
    if (name == "list_files") co_return list_files(text_arg(args, "path", "."));
    co_return "未知工具：" + name;
  } catch (const MissingArgument& m) {
    co_return "缺少参数：'" + m.key + "'";
  } catch (const ToolError& e) {
    co_return "执行失败：" + e.message();
  } catch (const std::exception& e) {
    // Must come before the conversion to text: a cancellation answered with a string would let the
    // coroutine finish normally, and the stopped task would carry on with that answer.
    if (is_cancellation(e)) throw;
    co_return "执行异常：" + describe(e);
  }
}

}  // namespace orvantis::tools
