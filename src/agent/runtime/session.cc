// Sessions are saved whole after every turn, one line per file, readable by the owner
// only (they hold the user's conversations). The runtime has the text made on the loop
// and the file written on the worker pool; a task's end writes it again only when it
// changed since.
#include "agent/runtime/runtime.h"

#include <fmt/format.h>
#include <set>

#include "agent/config/config.h"
#include "agent/diff/diff.h"
#include "agent/runtime/conversation_files.h"
#include "common/fs.h"
#include "common/io.h"
#include "common/log.h"
#include "common/random.h"
#include "common/text.h"

namespace orvantis::runtime {

Session::Session(std::string session_id, Json session_items)
    : id(std::move(session_id)), items(std::move(session_items)) {
  if (id.empty()) id = random::uuid4_hex().substr(0, 16);
  if (!items.is_array() || items.empty()) items = Json::array();
}

stdfs::path Session::path() const { return config::sessions_dir() / (id + ".json"); }

namespace {

std::string session_text(const std::string& id, const Json& items) {
  // Written member by member: copying the items into a document first would double
  // the work for a long conversation.
  return "{\"id\": " + dump_line(Json(id)) + ", \"items\": " + dump_line(items) + "}";
}

void write_session(const stdfs::path& file, const std::string& text) {
  try {
    fs::create_dirs(config::home_dir(), 0700);
    fs::create_dirs(config::sessions_dir(), 0700);
    fs::write_atomic(file, text, 0600);
  } catch (const stdfs::filesystem_error& e) {
    // The file as it was stays (the write goes to a temporary first); the log keeps the
    // technical words.
    log::print_err(std::string("对话保存失败：") + e.what());
    throw RuntimeError_(save_failure(e));
  }
}

}  // namespace

void Session::save() const {
  write_session(path(), session_text(id, items));
  saved_items_ = items.size();
}

asio::awaitable<void> Session::save_off_loop() const {
  std::size_t count = items.size();
  auto write = [file = path(), text = session_text(id, items)] { write_session(file, text); };
  co_await io::run_blocking(std::move(write));
  saved_items_ = count;
}

Session Session::load(const std::string& session_id) {
  stdfs::path p = config::sessions_dir() / (session_id + ".json");
  if (linked_files(session_id)) throw RuntimeError_("会话文件是一个链接，为安全起见不读：" + session_id);
  std::error_code ec;
  auto bytes = stdfs::is_regular_file(p, ec) ? fs::read_file(p) : std::nullopt;
  if (!bytes) throw RuntimeError_("找不到会话：" + session_id);
  std::optional<Json> parsed = parse_json(*bytes);
  if (!parsed) throw RuntimeError_("会话文件已损坏：" + session_id);
  Json doc = std::move(*parsed);
  std::string id = doc.is_object() && doc.contains("id") ? as_text(doc["id"]) : session_id;
  Json items = doc.is_object() && doc.contains("items") ? doc["items"] : Json::array();
  Session session(id.empty() ? session_id : id, items);
  session.loaded_ = true;
  if (session.answer_open_calls(NOT_RUN_INTERRUPTED) == 0) session.saved_items_ = session.items.size();
  return session;
}

namespace {

std::string item_type(const Json& item) {
  if (!item.is_object()) return "";
  auto it = item.find("type");
  return it != item.end() && it->is_string() ? it->get<std::string>() : "";
}

// A call's id as text; "" when it has none (such a call cannot be matched to an output).
std::string call_id_of(const Json& item) {
  auto it = item.find("call_id");
  return it != item.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

int Session::answer_open_calls(const std::string& output) {
  std::set<std::string> answered;
  for (const Json& item : items)
    if (item_type(item) == "function_call_output") answered.insert(call_id_of(item));
  int added = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (item_type(items[i]) != "function_call") continue;
    std::string id = call_id_of(items[i]);
    if (id.empty() || !answered.insert(id).second) continue;
    // After the calls and outputs that follow it: a model API wants each turn's results
    // right after that turn's calls, before anything else.
    std::size_t at = i + 1;
    while (at < items.size() && (item_type(items[at]) == "function_call" || item_type(items[at]) == "function_call_output"))
      ++at;
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(at),
                 Json{{"type", "function_call_output"}, {"call_id", id}, {"output", output}});
    ++added;
  }
  return added;
}

std::string not_run_failed(const std::string& failure) { return "任务出错，这一步没有执行：" + failure; }

namespace {

std::string member_text(const Json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return "";
  return as_text(*it);
}

}  // namespace

std::string describe_tool(std::string_view name, const Json& args, const Json& change) {
  auto json_cut = [&] { return text::first_chars(dump_line(args), 120); };
  if (name == "run_command") return "$ " + text::first_chars(member_text(args, "cmd"), 160);
  if (name == "start_process") return "后台运行 $ " + text::first_chars(member_text(args, "cmd"), 160);
  if (name == "stop_process") return "停止后台进程 " + member_text(args, "id");
  if (name == "process_output") return "查看后台进程 " + member_text(args, "id") + " 的输出";
  if (name == "read_file" || name == "list_files" || name == "delete_file" || name == "read_skill") {
    std::string what = member_text(args, "path");
    if (what.empty()) what = member_text(args, "name");
    return std::string(name) + " " + what;
  }
  if (name == "write_file") {
    return "写入 " + member_text(args, "path") + "（" +
           std::to_string(text::char_count(member_text(args, "content"))) + " 字符）";
  }
  if (name == "edit_file") {
    std::size_t removed = 0, added = 0;
    if (change.is_object() && change.contains("added")) {
      removed = change["removed"].get<std::size_t>();
      added = change["added"].get<std::size_t>();
    } else {
      try {
        diff::Diff d = diff::compare(member_text(args, "old_text"), member_text(args, "new_text"), 0);
        removed = d.removed;
        added = d.added;
      } catch (const diff::DiffError&) {
        // The label then counts nothing; the approval card still shows the change.
      }
    }
    return fmt::format("修改 {}（−{} +{} 行）", member_text(args, "path"), removed, added);
  }
  if (name.substr(0, 5) == "mcp__") {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
      std::size_t at = name.find("__", start);
      pieces.emplace_back(name.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (at == std::string_view::npos) break;
      start = at + 2;
    }
    std::string server = pieces.size() > 1 ? pieces[1] : "";
    std::string tool = pieces.size() > 2 ? pieces[2] : "";
    return "MCP " + server + "." + tool + " " + json_cut();
  }
  return std::string(name) + " " + json_cut();
}

bool needs_approval(std::string_view name) {
  return name == "write_file" || name == "edit_file" || name == "delete_file" || name == "run_command" ||
         name == "start_process" || name == "stop_process" ||
         name.substr(0, 5) == "mcp__";
}

}  // namespace orvantis::runtime
