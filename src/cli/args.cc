// Reading the arguments: a subcommand, then its options in any order around the words
// of the prompt; "--" ends the options. Every mistake is a usage error, never a start.
#include "cli/args.h"

#include <algorithm>
#include <fmt/format.h>

#include "cli/cli.h"

namespace orvantis::cli {

namespace {

// macOS adds "-psn_0_12345" when it starts a bundle from the Finder.
bool added_by_desktop(const std::string& a) { return a.rfind("-psn_", 0) == 0; }

// `run` keeps its defaults here, so whatever parse_run had gathered before the mistake is dropped
// with its own Command.
Command fail(std::string message) {
  Command c;
  c.kind = Command::USAGE_ERROR;
  c.error = std::move(message);
  return c;
}

// Digits only, so a sign or a space is refused. The limit of six characters also keeps std::stoll
// from throwing out of range: "000012" gives 12, while "0" and the seven digits of "1000000" give
// nullopt.
std::optional<long long> positive(const std::string& text) {
  if (text.empty() || text.size() > 6 || !std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return std::nullopt;
  long long n = std::stoll(text);
  if (n < 1) return std::nullopt;
  return n;
}

// `i` is the index of the first argument after the subcommand. The first mistake returns at once,
// so later ones go unreported.
Command parse_run(const std::vector<std::string>& a, std::size_t i) {
  Command c;
  c.kind = Command::RUN;
  RunOptions& o = c.run;
  bool options = true;
  for (; i < a.size(); ++i) {
    std::string arg = a[i];
    // A lone "-" is a prompt word, not an option, and so is an empty argument, which must be ruled
    // out before arg[0] is looked at. After "--" even "--json" lands in the prompt.
    if (!options || arg == "-" || arg.empty() || arg[0] != '-') {
      o.prompt.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options = false;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      c.kind = Command::HELP;
      return c;
    }
    // "--name=value" and "--name value" alike.
    std::optional<std::string> inline_value;
    // Only the first "=" splits: "--workspace=/a=b" gives the name "--workspace" and the value
    // "/a=b".
    if (std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    // Call this once per option at most, because the second form moves `i` past the argument it
    // takes, whatever that looks like. nullopt means nothing followed; "--workspace=" gives an
    // empty string instead, hence the callers' second test.
    auto value = [&]() -> std::optional<std::string> {
      if (inline_value) return inline_value;
      if (i + 1 >= a.size()) return std::nullopt;
      return a[++i];
    };
    if (arg == "--json" || arg == "--new") {
      if (inline_value) return fail(fmt::format("{} 不带值", arg));
      (arg == "--json" ? o.json : o.new_conversation) = true;
    } else if (arg == "--workspace") {
      o.workspace = value();
      if (!o.workspace || o.workspace->empty()) return fail("--workspace 后面要跟一个目录");
    } else if (arg == "--mode") {
      o.mode = value();
      if (!o.mode || (*o.mode != "always" && *o.mode != "smart" && *o.mode != "auto"))
        return fail("--mode 只能是 always、smart 或 auto");
    } else if (arg == "--conversation") {
      o.conversation = value();
      if (!o.conversation || o.conversation->empty()) return fail("--conversation 后面要跟对话的编号");
    } else if (arg == "--max-turns") {
      std::optional<std::string> v = value();
      // A missing value and a bad number both end as nullopt, so one message serves for both.
      o.max_turns = v ? positive(*v) : std::nullopt;
      if (!o.max_turns) return fail("--max-turns 要跟一个正整数");
    } else {
      return fail(fmt::format("不认识的选项：{}", arg));
    }
  }
  // These checks wait for the end of the loop, since options and words may come in any order.
  if (o.new_conversation && o.conversation) return fail("--new 和 --conversation 只能选一个");
  if (o.prompt.empty()) return fail("缺少任务内容：orvantis run \"要做的事\"，或者用 - 从标准输入读");
  // A "-" given after "--" counts here too, as the prompt does not keep where a word stood.
  if (o.prompt.size() > 1 && std::find(o.prompt.begin(), o.prompt.end(), "-") != o.prompt.end())
    return fail("用 - 从标准输入读任务时，不要再在命令行上写任务内容");
  return c;
}

}  // namespace

// The filter runs first, so a start with nothing but desktop arguments leaves `a` empty and yields
// the default kind, APP.
Command parse(const std::vector<std::string>& given) {
  std::vector<std::string> a;
  for (const std::string& arg : given)
    if (!added_by_desktop(arg)) a.push_back(arg);
  if (a.empty()) return Command{};
  const std::string& first = a[0];
  if (first == "--help" || first == "-h" || first == "help") return Command{Command::HELP};
  if (first == "--version" || first == "-V") return Command{Command::VERSION};
  if (first == "run") return parse_run(a, 1);
  if (first == "login") {
    if (a.size() > 1) {
      if (a[1] == "--help" || a[1] == "-h") return Command{Command::HELP};
      return fail(fmt::format("login 不带参数：{}", a[1]));
    }
    return Command{Command::LOGIN};
  }
  if (first.rfind("-", 0) == 0) return fail(fmt::format("不认识的选项：{}", first));
  return fail(fmt::format("不认识的命令：{}", first));
}

std::string usage() {
  return R"(用法：
  orvantis                         启动助手（界面在浏览器里打开）
  orvantis run "要做的事" [选项]    在命令行里跑一个任务；用 - 代替任务内容时从标准输入读
  orvantis login                   登录（服务器地址、邮箱、密码）
  orvantis --help | --version

run 的选项：
  --workspace 目录                 在这个目录里工作（默认：设置里的工作目录）
  --mode always|smart|auto         审批方式（默认：设置里的方式）
  --new                            开一个新对话
  --conversation 编号               接着这个对话做（默认：接着当前的对话）
  --json                           每个任务事件输出一行 JSON
  --max-turns N                    最多跑 N 轮

回答的文字写到标准输出，工具调用和结果写到标准错误。需要确认的操作在终端里用
y（允许）/ n（拒绝）/ a（本任务内都允许）回答；没有终端时会被拒绝，要自动执行请加
--mode auto 或 --mode smart。按 Ctrl+C 停止任务，再按一次立即退出。

退出码：0 完成，1 任务失败，2 用法错误，3 还没有登录，130 已停止。
)";
}

}  // namespace orvantis::cli
