// What the page showed of a conversation, and search over its text.
//
// The display log is appended to as events arrive, one JSON line each, so a task cut
// short by the end of the process loses at most the line being written (skipped when
// read). Reply text arrives in many small pieces; they are joined in memory and written
// once the next event shows the piece is complete.
//
// Search reads a plain-text file per conversation (the prompts and the reply text, no
// tool output), which keeps a search over thousands of conversations to a few dozen
// megabytes of reading at most, and nothing in memory between searches.
#include "agent/runtime/runtime.h"

#include <algorithm>

#include "agent/config/config.h"
#include "agent/runtime/conversation_files.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/readable.h"
#include "common/text.h"

namespace orvantis::runtime {

std::string content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const Json& part : content)
      if (part.is_object() && part.contains("text") && part["text"].is_string()) out += part["text"].get<std::string>();
  }
  return out;
}

bool is_user(const Json& item) { return item.is_object() && item.value("role", Json()).is_string() && item["role"] == "user"; }

std::vector<ConversationHit> search_conversations(std::vector<ConversationInfo> entries, const std::string& query,
                                                  std::size_t limit) {
  std::vector<ConversationHit> hits;
  std::string q = text::to_lower_ascii(text::trim(query));
  if (q.empty()) return hits;
  for (ConversationInfo& c : entries) {
    if (hits.size() >= limit) break;
    if (text::to_lower_ascii(c.title).find(q) != std::string::npos) {
      hits.push_back({std::move(c), ""});
      continue;
    }
    std::optional<std::string> body = fs::read_file(text_file(c.id));
    if (!body) continue;
    std::size_t at = text::to_lower_ascii(*body).find(q);
    if (at == std::string::npos) continue;
    // Lower-casing ASCII keeps every byte where it was, so `at` holds in the original.
    std::string before = text::last_chars(text::decode_lossy(body->substr(0, at)), 16);
    std::string after = text::first_chars(text::decode_lossy(body->substr(at)), 48);
    std::string snippet = before + after;
    std::replace(snippet.begin(), snippet.end(), '\n', ' ');
    hits.push_back({std::move(c), text::trim(snippet)});
  }
  return hits;
}

DisplayLog::DisplayLog(std::string id, Json entries) : id_(std::move(id)), entries_(std::move(entries)) {
  if (!entries_.is_array()) entries_ = Json::array();
  written_ = entries_.size();
}

Json DisplayLog::read(const std::string& id) {
  Json out = Json::array();
  std::optional<std::string> bytes = fs::read_file(display_log_file(id));
  if (!bytes) return out;
  for (const std::string& line : text::split(*bytes, '\n')) {
    if (line.empty()) continue;
    std::optional<Json> e = parse_json(line);
    if (e && e->is_object()) out.push_back(std::move(*e));
  }
  return out;
}

Json DisplayLog::from_items(const Json& items) {
  Json out = Json::array();
  if (!items.is_array()) return out;
  bool open = false;
  auto add = [&](Json e) { out.push_back(std::move(e)); };
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    auto type_it = item.find("type");
    std::string type = type_it != item.end() && type_it->is_string() ? type_it->get<std::string>() : "";
    if (is_user(item)) {
      if (open) add(Json{{"type", "end"}});
      open = true;
      add(Json{{"type", "user"}, {"text", content_text(item.value("content", Json()))}});
    } else if (type == "message" && item.value("role", Json("")) == "assistant") {
      std::string t = content_text(item.value("content", Json()));
      if (t.empty()) continue;
      if (!out.empty() && out.back()["type"] == "text") out.back()["text"] = out.back()["text"].get<std::string>() + t;
      else add(Json{{"type", "text"}, {"text", t}});
    } else if (type == "function_call") {
      Json args = Json::object();
      if (item.contains("arguments")) {
        const Json& a = item["arguments"];
        if (a.is_object()) args = a;
        else if (a.is_string())
          if (auto parsed = parse_json(a.get<std::string>()); parsed && parsed->is_object()) args = *parsed;
      }
      add(Json{{"type", "tool"}, {"name", as_text(item.value("name", Json("")))}, {"args", args},
               {"call_id", as_text(item.value("call_id", Json("")))}});
    } else if (type == "function_call_output") {
      add(Json{{"type", "tool_result"}, {"output", as_text(item.value("output", Json("")))},
               {"call_id", item.value("call_id", Json()).is_null() ? "" : as_text(item["call_id"])}});
    }
  }
  if (open) add(Json{{"type", "end"}});
  return out;
}

void DisplayLog::add(const Json& event) {
  bool is_text = event.value("type", Json("")) == "text";
  if (is_text && entries_.size() > written_ && entries_.back().value("type", Json("")) == "text") {
    // Appended in place: a reply of many thousand pieces must not copy its text each time.
    Json& text = entries_.back()["text"];
    if (!text.is_string()) text = as_text(text);
    text.get_ref<std::string&>() += as_text(event.value("text", Json("")));
    return;
  }
  entries_.push_back(event);
}

std::optional<std::string> DisplayLog::flush(bool all) {
  std::size_t end = entries_.size();
  if (!all && end > written_ && entries_.back().value("type", Json("")) == "text") --end;
  if (end <= written_) return std::nullopt;
  std::string lines, words;
  for (std::size_t i = written_; i < end; ++i) {
    const Json& e = entries_[i];
    lines += dump_line(e) + "\n";
    Json type = e.value("type", Json(""));
    if (type == "user" || type == "text") words += as_text(e.value("text", Json(""))) + "\n";
  }
  try {
    fs::create_dirs(config::home_dir(), 0700);
    fs::create_dirs(conversations_dir(), 0700);
    fs::append_file(display_log_file(id_), lines, 0600);
  } catch (const std::exception& e) {
    // The append went in whole or not at all: the next flush writes the same entries again.
    log::print_err(std::string("对话记录写不进去：") + e.what());
    return save_failure(e);
  }
  written_ = end;
  try {
    // The search text only helps to find the conversation; a gap in it is no reason to
    // write the log's entries twice.
    if (!words.empty()) fs::append_file(text_file(id_), words, 0600);
  } catch (const std::exception& e) {
    log::print_err(std::string("对话的搜索文本写不进去：") + e.what());
  }
  return std::nullopt;
}

std::string save_failure(const std::exception& e) {
  std::optional<readable::Cause> cause;
  if (auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e))
    if (fe->code().category() == std::generic_category()) cause = readable::cause_of_errno(fe->code().value());
  // A known cause gets its sentence alone (the technical words are in the log); the
  // others keep the error's own text, since nothing better can be said.
  return "对话没能保存：" + (cause ? std::string(readable::advice(*cause)) : readable::message(e));
}
}  // namespace orvantis::runtime
