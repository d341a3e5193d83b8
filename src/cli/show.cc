/*
 * Turns a task's events, which arrive as JSON objects, into text for the terminal.
 * `Printer::event` chooses by the event's type: reply text goes through `out`, the rest through
 * `note` or `err`. These share two flags telling which stream stopped in the middle of a line, so
 * that on one screen a switch of stream first ends that line. `tool_title` and `approval_question`
 * only build strings; the question is printed by whoever passes it to `Printer::ask`.
 */
#include "cli/show.h"

#include <cstdio>
#include <fmt/format.h>

#include "common/text.h"

namespace orvantis::cli {

namespace {

// A missing key and a value that is not a string both give "", so callers test only for empty.
std::string member(const Json& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : "";
}

// Flushed on every call: the streams buffer separately, and unflushed text could appear late or
// out of order on a shared terminal.
void write_to(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// The first line of a tool's result, cut short: the card's summary.
std::string first_line(const std::string& output) {
  // Without a line break `find` gives npos and the whole output is taken; output that starts with
  // one gives an empty summary.
  std::string line = text::trim(output.substr(0, output.find('\n')));
  return text::char_count(line) > 160 ? text::first_chars(line, 160) + "…" : line;
}

}  // namespace

std::string tool_title(const std::string& name) {
  static const std::pair<const char*, const char*> TITLES[] = {
      {"run_command", "执行命令"}, {"write_file", "写入文件"}, {"read_file", "读取文件"}, {"list_files", "查看目录"},
      {"delete_file", "删除"},     {"edit_file", "修改文件"},  {"read_skill", "读取技能"},
  };
  for (auto [n, title] : TITLES)
    if (name == n) return title;
  if (name.rfind("mcp__", 0) == 0) {
    std::string rest = name.substr(5);
    std::size_t sep = rest.find("__");
    // "mcp__files__read" leaves "files__read", split at 5 into "files · read". With either side
    // empty, as in "mcp__files__", the general title is used.
    if (sep != std::string::npos && sep > 0 && sep + 2 < rest.size())
      return rest.substr(0, sep) + " · " + rest.substr(sep + 2);
  }
  return "调用工具";
}

std::string approval_question(const Json& request) {
  std::string level = member(request, "level");
  std::string name = member(request, "name");
  std::string label = member(request, "label");
  std::string q = level == "danger" ? "⚠ 危险操作，请仔细看：" : level == "modify" ? "需要你确认（改动）：" : "需要你确认：";
  q += fmt::format("{}  {}\n", tool_title(name), label.empty() ? name : label);
  // A long command is cut in its label; the whole of it is shown before it is allowed.
  if (name == "run_command" && request.contains("args")) {
    std::string cmd = member(request["args"], "cmd");
    // A label of exactly "$ " plus the command already shows all of it, so nothing is added.
    if (!cmd.empty() && label != "$ " + cmd) q += "  完整命令：" + cmd + "\n";
  }
  if (auto c = request.find("change"); c != request.end() && c->is_object()) {
    std::string diff = member(*c, "diff");
    std::string summary = member(*c, "summary");
    if (!diff.empty()) {
      q += diff;
      if (diff.back() != '\n') q += '\n';
      if (auto cut = c->find("cut"); cut != c->end()) q += fmt::format("（还有 {} 行没有显示）\n", cut->dump());
    } else if (!summary.empty()) {
      q += summary + "\n";
    } else if (member(*c, "kind") == "same") {
      q += "（内容和现在一样）\n";
    }
  }
  // `Task::answer` reads the same flag, so "a" is accepted only where it is offered here.
  q += request.value("allow_session", false) ? "允许吗？y 允许 / n 不允许 / a 本任务内都允许：" : "允许吗？y 允许 / n 不允许：";
  return q;
}

void Printer::out(const std::string& text) {
  // Must come first: `back()` below is undefined on an empty string.
  if (text.empty()) return;
  if (one_screen_ && err_open_) {
    write_to(stderr, "\n");
    err_open_ = false;
  }
  write_to(stdout, text);
  out_open_ = text.back() != '\n';
}

void Printer::err(const std::string& text) {
  if (text.empty()) return;
  fresh_line();
  write_to(stderr, text);
  err_open_ = text.back() != '\n';
}

void Printer::fresh_line() {
  if (one_screen_ && out_open_) {
    write_to(stdout, "\n");
    out_open_ = false;
  }
}

void Printer::note(const std::string& line) {
  // Live output may have stopped mid-line; a note never continues it.
  if (err_open_) err("\n");
  err(line + "\n");
}

void Printer::ask(const std::string& question) {
  if (err_open_) err("\n");
  err(question);
  // The typed Enter ends the line on screen; left true, the next note would add a blank one.
  err_open_ = false;
}

void Printer::event(const Json& e) {
  if (json_) {
    write_to(stdout, dump_line(e) + "\n");
    return;
  }
  // A type without a branch prints nothing, `approval_request` among them, which `Task::answer`
  // asks itself.
  std::string type = member(e, "type");
  if (type == "text") {
    out(member(e, "text"));
  } else if (type == "tool") {
    std::string label = member(e, "label");
    note(fmt::format("▶ {}  {}", tool_title(member(e, "name")), label));
  } else if (type == "tool_output") {
    // The command's output as it comes, both streams as they were read.
    if (auto parts = e.find("parts"); parts != e.end() && parts->is_array())
      for (const Json& p : *parts) err(member(p, "text"));
    if (auto skipped = e.find("skipped"); skipped != e.end() && skipped->is_number())
      note(fmt::format("（中间 {} 字节的输出没有显示）", skipped->dump()));
  } else if (type == "tool_result") {
    note("  → " + first_line(member(e, "output")));
  } else if (type == "progress") {
    std::string m = member(e, "message");
    if (!m.empty()) note("… " + m);
  } else if (type == "tool_progress") {
    std::string m = member(e, "message");
    if (!m.empty()) note("  … " + m);
  } else if (type == "warn") {
    note("⚠ " + member(e, "message"));
  } else if (type == "error") {
    std::string m = member(e, "message");
    // Filled in before the comparison, so repeated errors without a message are also shown once.
    if (m.empty()) m = "未知错误";
    if (m != last_error_) note("✗ " + m);
    last_error_ = m;
  } else if (type == "stopped") {
    note("⏹ 已停止");
  } else if (type == "changes") {
    if (auto n = e.find("count"); n != e.end() && n->is_number() && n->get<long long>() > 0)
      note(fmt::format("这次任务改动了 {} 个文件，可以在界面里撤销。", n->get<long long>()));
  } else if (type == "done") {
    auto spent = e.find("credits_spent");
    auto left = e.find("credits_left");
    // A missing, null or zero cost prints no line, even when the remaining credits are known.
    if (spent != e.end() && !spent->is_null() && *spent != Json(0))
      note(fmt::format("—— 消耗 {} 积分{}", as_text(*spent),
                       left != e.end() && left->is_number() ? "，剩余 " + left->dump() : ""));
  }
}

}  // namespace orvantis::cli
