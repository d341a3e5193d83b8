// From the app's conversation to a chat-completions request, and from the streamed
// reply back to the app's events and items.
//
// Requests: the app keeps its conversation as items (user prompts, the assistant's
// messages and function calls of earlier turns, and the outputs of those calls).
// Chat completions wants messages instead: a function call becomes a `tool_calls`
// entry of an assistant message (consecutive calls share one message, as the API
// requires the tool results to follow the message that asked for them), and an
// output becomes a "tool" message with the call's id.
//
// Replies: each "data: " line is one JSON chunk. Text arrives in `delta.content`;
// a tool call arrives as `delta.tool_calls[]` entries keyed by `index`, the first
// carrying its id and name and the rest fragments of its arguments, which are only
// JSON once joined. Usage comes in a last chunk with no choices when it was asked
// for. "[DONE]" ends the stream.
#include <stdexcept>

#include "common/random.h"
#include "common/text.h"
#include "server/upstream/upstream.h"

namespace orvantis::server::upstream {
namespace {

std::string flatten(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_null()) return "";
  if (content.is_array()) {
    std::string out;
    for (const Json& part : content) {
      if (part.is_string()) {
        out += part.get<std::string>();
      } else if (part.is_object() && part.contains("text") && part["text"].is_string()) {
        out += part["text"].get<std::string>();
      }
    }
    return out;
  }
  return dump_line(content);
}

std::string text_of(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : dump_line(*it);
}

[[noreturn]] void bad_item(std::size_t i, const std::string& why) {
  throw std::invalid_argument("input 第 " + std::to_string(i + 1) + " 项" + why);
}

}  // namespace

Json chat_request(const Json& input, const Json& tools, const std::string& system, const std::string& model,
                  std::optional<std::int64_t> max_output_tokens, bool include_usage) {
  Json messages = Json::array();
  if (!system.empty()) messages.push_back(Json{{"role", "system"}, {"content", system}});
  bool open_calls = false;   // the last message is an assistant message that may take more calls
  for (std::size_t i = 0; i < input.size(); ++i) {
    const Json& item = input[i];
    if (!item.is_object()) bad_item(i, "不是对象");
    std::string type = item.contains("type") && item["type"].is_string() ? item["type"].get<std::string>() : "";
    if (type == "function_call") {
      std::string name = text_of(item, "name");
      if (name.empty()) bad_item(i, "（function_call）缺少 name");
      std::string call_id = text_of(item, "call_id");
      if (call_id.empty()) call_id = text_of(item, "id");
      Json call = {{"id", call_id},
                   {"type", "function"},
                   {"function", {{"name", name}, {"arguments", item.contains("arguments") && item["arguments"].is_string()
                                                                    ? item["arguments"].get<std::string>()
                                                                    : dump_line(item.value("arguments", Json::object()))}}}};
      if (!open_calls) {
        messages.push_back(Json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array()}});
        open_calls = true;
      }
      Json& last = messages.back();
      if (!last.contains("tool_calls")) last["tool_calls"] = Json::array();
      last["tool_calls"].push_back(std::move(call));
      continue;
    }
    open_calls = false;
    if (type == "function_call_output") {
      messages.push_back(Json{{"role", "tool"}, {"tool_call_id", text_of(item, "call_id")}, {"content", text_of(item, "output")}});
    } else if (type == "reasoning") {
      continue;   // the model's private notes of another API; chat completions has no place for them
    } else if (type == "message" || type.empty()) {
      std::string role = text_of(item, "role");
      if (role != "user" && role != "assistant" && role != "system" && role != "developer")
        bad_item(i, role.empty() ? "既没有 type 也没有 role" : "的 role「" + role + "」无法识别");
      if (role == "developer") role = "system";
      messages.push_back(Json{{"role", role}, {"content", flatten(item.value("content", Json(nullptr)))}});
      open_calls = role == "assistant";
    } else {
      bad_item(i, "的 type「" + type + "」无法识别");
    }
  }

  Json body = Json::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  Json chat_tools = Json::array();
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Json& t = tools[i];
    if (!t.is_object()) throw std::invalid_argument("tools 第 " + std::to_string(i + 1) + " 项不是对象");
    if (t.contains("function") && t["function"].is_object()) {
      chat_tools.push_back(t);
      continue;
    }
    std::string name = text_of(t, "name");
    if (name.empty()) throw std::invalid_argument("tools 第 " + std::to_string(i + 1) + " 项缺少 name");
    Json fn = {{"name", name}};
    if (t.contains("description")) fn["description"] = t["description"];
    fn["parameters"] = t.contains("parameters") && t["parameters"].is_object() ? t["parameters"]
                                                                              : Json{{"type", "object"}, {"properties", Json::object()}};
    chat_tools.push_back(Json{{"type", "function"}, {"function", std::move(fn)}});
  }
  if (!chat_tools.empty()) body["tools"] = std::move(chat_tools);
  if (max_output_tokens && *max_output_tokens > 0) body["max_tokens"] = *max_output_tokens;
  body["stream"] = true;
  if (include_usage) body["stream_options"] = {{"include_usage", true}};
  return body;
}

ChatStream::ChatStream(std::function<void(const std::string&)> on_text) : on_text_(std::move(on_text)) {}

void ChatStream::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = pending_.find('\n', start);
    if (nl == std::string::npos) break;
    line(std::string_view(pending_).substr(start, nl - start));
    start = nl + 1;
  }
  pending_.erase(0, start);
}

void ChatStream::finish() {
  if (!pending_.empty()) line(pending_);
  pending_.clear();
}

void ChatStream::line(std::string_view l) {
  l = text::trim_view(l);
  if (!l.starts_with("data:")) return;   // blank lines, comments, "event:" fields
  l = text::trim_view(l.substr(5));
  if (l == "[DONE]") {
    done_ = true;
    return;
  }
  std::optional<Json> j = parse_json(l);
  if (j && j->is_object()) chunk(*j);
}

void ChatStream::chunk(const Json& j) {
  if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
    error_ = error_text(dump_line(j));
    return;
  }
  if (auto u = j.find("usage"); u != j.end() && u->is_object()) {
    has_usage_ = true;
    input_tokens_ = u->value("prompt_tokens", std::int64_t(0));
    output_tokens_ = u->value("completion_tokens", std::int64_t(0));
  }
  auto choices = j.find("choices");
  if (choices == j.end() || !choices->is_array() || choices->empty()) return;
  const Json& choice = (*choices)[0];
  if (!choice.is_object()) return;
  // A whole message (non-streamed replies) reads like one big delta.
  const Json* delta = nullptr;
  if (auto d = choice.find("delta"); d != choice.end() && d->is_object()) delta = &*d;
  else if (auto m = choice.find("message"); m != choice.end() && m->is_object()) delta = &*m;
  if (delta) {
    if (auto c = delta->find("content"); c != delta->end() && c->is_string() && !c->get_ref<const std::string&>().empty()) {
      const std::string& piece = c->get_ref<const std::string&>();
      text_ += piece;
      output_bytes_ += piece.size();
      on_text_(piece);
    }
    if (auto tc = delta->find("tool_calls"); tc != delta->end() && tc->is_array()) {
      for (std::size_t k = 0; k < tc->size(); ++k) {
        const Json& f = (*tc)[k];
        if (!f.is_object()) continue;
        std::size_t index = k;
        if (auto ix = f.find("index"); ix != f.end() && ix->is_number_unsigned()) index = ix->get<std::size_t>();
        if (index > 1000) continue;
        if (calls_.size() <= index) calls_.resize(index + 1);
        Partial& p = calls_[index];
        if (auto id = f.find("id"); id != f.end() && id->is_string() && p.id.empty()) p.id = id->get<std::string>();
        if (auto fn = f.find("function"); fn != f.end() && fn->is_object()) {
          if (auto n = fn->find("name"); n != fn->end() && n->is_string()) {
            // Most servers send the name once; some repeat it whole in every chunk.
            const std::string& piece = n->get_ref<const std::string&>();
            if (p.name != piece) p.name += piece;
          }
          if (auto a = fn->find("arguments"); a != fn->end()) {
            std::string piece = a->is_string() ? a->get<std::string>() : dump_line(*a);
            p.arguments += piece;
            output_bytes_ += piece.size();
          }
        }
      }
    }
  }
  if (auto fr = choice.find("finish_reason"); fr != choice.end() && fr->is_string()) finish_reason_ = fr->get<std::string>();
}

void ChatStream::feed_whole(std::string_view body) {
  std::optional<Json> j = parse_json(body);
  if (!j || !j->is_object()) {
    error_ = "模型服务返回了无法识别的内容";
    return;
  }
  chunk(*j);
  done_ = error_.empty();
}

std::vector<ToolCall> ChatStream::calls() {
  std::vector<ToolCall> out;
  for (Partial& p : calls_) {
    if (p.name.empty() && p.arguments.empty()) continue;   // an index the server skipped
    if (p.id.empty()) p.id = "call_" + random::hex(random::secure_bytes(12));
    out.push_back({p.id, p.name, p.arguments});
  }
  return out;
}

std::vector<Json> ChatStream::tool_call_events() {
  std::vector<Json> out;
  for (const ToolCall& c : calls()) {
    std::optional<Json> args = parse_json(c.arguments.empty() ? "{}" : c.arguments);
    // Broken arguments reach the tool as none: its answer (a missing argument) tells
    // the model what went wrong, and the output item keeps what it wrote.
    Json arguments = args && args->is_object() ? *args : Json::object();
    out.push_back(Json{{"type", "tool_call"}, {"name", c.name}, {"arguments", std::move(arguments)}, {"call_id", c.call_id}});
  }
  return out;
}

Json ChatStream::output_items() {
  Json items = Json::array();
  if (!text_.empty())
    items.push_back(Json{{"type", "message"}, {"role", "assistant"},
                         {"content", Json::array({Json{{"type", "output_text"}, {"text", text_}}})}});
  for (const ToolCall& c : calls())
    items.push_back(Json{{"type", "function_call"}, {"call_id", c.call_id}, {"name", c.name},
                         {"arguments", c.arguments.empty() ? "{}" : c.arguments}});
  return items;
}

std::string error_text(std::string_view body) {
  std::optional<Json> j = parse_json(body);
  if (j && j->is_object() && j->contains("error")) {
    const Json& e = (*j)["error"];
    if (e.is_string()) return text::first_chars(e.get<std::string>(), 300);
    if (e.is_object() && e.contains("message") && e["message"].is_string())
      return text::first_chars(e["message"].get<std::string>(), 300);
  }
  if (j && j->is_object() && j->contains("message") && (*j)["message"].is_string())
    return text::first_chars((*j)["message"].get<std::string>(), 300);
  return text::first_chars(text::trim(text::decode_lossy(body)), 300);
}

}  // namespace orvantis::server::upstream
