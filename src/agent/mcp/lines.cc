#include "agent/mcp/lines.h"

#include <stdexcept>
#include <vector>

#include "agent/mcp/internal.h"
#include "agent/mcp/mcp.h"
#include "common/text.h"

namespace orvantis::mcp::detail {
namespace {

constexpr std::size_t CALL_TEXT_CHARS = 24000;
constexpr std::size_t CALL_JSON_CHARS = 4000;

}  // namespace

LineBuffer::Step LineBuffer::take(std::size_t max, std::string& line) {
  for (;;) {
    std::size_t lf = out_.find('\n', scanned_);
    if (lf == std::string::npos) break;
    bool skipped = skip_line_;
    if (!skipped) line = out_.substr(0, lf);
    out_.erase(0, lf + 1);
    scanned_ = 0;
    skip_line_ = false;  // when skipping, that was the end of the over-long line
    if (!skipped) return Step::line;
  }
  if (skip_line_) {
    out_.clear();
  } else if (out_.size() > max) {
    out_.clear();
    skip_line_ = true;
    scanned_ = 0;
    return Step::too_long;
  }
  scanned_ = out_.size();
  return Step::more;
}

std::optional<std::string> LineBuffer::rest() {
  if (out_.empty() || skip_line_) return std::nullopt;
  std::string last = std::move(out_);
  out_.clear();
  scanned_ = 0;
  return last;
}

std::vector<EventParser::Event> EventParser::add(std::string_view bytes, std::size_t max) {
  std::vector<Event> out;
  lines_.add(bytes);
  std::string line;
  for (;;) {
    LineBuffer::Step step = lines_.take(max, line);
    if (step == LineBuffer::Step::more) break;
    if (step == LineBuffer::Step::too_long) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (has_data_) out.push_back(Event{last_id_, std::move(data_)});
      data_.clear();
      has_data_ = false;
      continue;
    }
    if (line.front() == ':') continue;
    std::size_t colon = line.find(':');
    std::string_view field = std::string_view(line).substr(0, colon);
    std::string_view value = colon == std::string::npos ? std::string_view() : std::string_view(line).substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
      if (has_data_) data_ += '\n';
      data_ += value;
      has_data_ = true;
    } else if (field == "id" && value.find('\0') == std::string_view::npos) {
      last_id_ = std::string(value);
    }
  }
  return out;
}

std::optional<Json> reply_for(std::string_view line, const Json& id, const std::string& name) {
  std::optional<Json> msg = parse_json(text::is_valid_utf8(line) ? std::string(line) : text::decode_lossy(line));
  if (!msg) return std::nullopt;
  if (!msg->is_object()) throw std::invalid_argument(name + " 发来的消息不是 JSON 对象");
  return reply_for(*msg, id, name);
}

std::optional<Json> reply_for(const Json& message, const Json& id, const std::string& name) {
  const Json* msg = &message;
  const Json* got_id = member(*msg, "id");
  if (!got_id || *got_id != id) return std::nullopt;
  if (const Json* err = member(*msg, "error"); err && !err->is_null()) {
    if (!err->is_object()) throw std::invalid_argument(name + " 的错误回复不是 JSON 对象");
    const Json* message = member(*err, "message");
    throw MCPError(name + ": " + (message ? as_text(*message) : dump_line(*err)));
  }
  const Json* result = member(*msg, "result");
  if (blank(result)) return Json::object();
  if (!result->is_object()) throw std::invalid_argument(name + " 的回复 result 不是 JSON 对象");
  return *result;
}

namespace {

std::string text_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && !v->is_null() ? as_text(*v) : "";
}

// A link to a resource the server holds: what it is called and where it is.
std::string link_text(const Json& c) {
  std::string title = text_member(c, "title");
  if (title.empty()) title = text_member(c, "name");
  std::string out = "[资源链接] " + (title.empty() ? text_member(c, "uri") : title + " <" + text_member(c, "uri") + ">");
  if (std::string d = text_member(c, "description"); !d.empty()) out += "：" + d;
  return out;
}

// A resource sent along with the result: its text when it has one, else what it is.
std::string resource_text(const Json& c) {
  const Json* r = member(c, "resource");
  if (!r || !r->is_object()) return "[resource]";
  std::string head = "[资源 " + text_member(*r, "uri");
  if (std::string mime = text_member(*r, "mimeType"); !mime.empty()) head += "，" + mime;
  if (const Json* t = member(*r, "text"); t && t->is_string()) return head + "]\n" + t->get<std::string>();
  if (const Json* b = member(*r, "blob"); b && b->is_string())
    return head + "，二进制内容 " + std::to_string(b->get_ref<const std::string&>().size() / 4 * 3) + " 字节，未展开]";
  return head + "]";
}

}  // namespace

std::string call_text(const Json& result) {
  std::vector<std::string> pieces;
  const Json* content = member(result, "content");
  if (content && content->is_array()) {
    for (const Json& c : *content) {
      if (c.is_string()) {
        pieces.push_back(c.get<std::string>());
      } else if (c.is_object()) {
        const Json* type = member(c, "type");
        std::string kind = type && type->is_string() ? type->get<std::string>() : "";
        if (kind == "text") {
          const Json* t = member(c, "text");
          pieces.push_back(t ? as_text(*t) : "");
        } else if (kind == "resource_link") {
          pieces.push_back(link_text(c));
        } else if (kind == "resource") {
          pieces.push_back(resource_text(c));
        } else {
          pieces.push_back("[" + (type && !type->is_null() ? as_text(*type) : std::string("非文本内容")) + "]");
        }
      }
    }
  }
  // Structured output is usually repeated as a text block; it is added only when not.
  if (const Json* structured = member(result, "structuredContent"); structured && !structured->is_null()) {
    bool told = false;
    for (const std::string& p : pieces) {
      std::optional<Json> parsed = parse_json(p);
      if (parsed && *parsed == *structured) told = true;
    }
    if (!told) pieces.push_back(dump_line(*structured));
  }
  if (pieces.empty()) return text::first_chars(dump_line(result), CALL_JSON_CHARS);
  std::string joined;
  for (const std::string& p : pieces) {
    if (&p != &pieces.front()) joined += '\n';
    joined += p;
  }
  return text::first_chars(joined, CALL_TEXT_CHARS);
}

}  // namespace orvantis::mcp::detail
