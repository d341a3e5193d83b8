/*
 * Turns raw bytes from a server into lines and events, picks out the JSON reply to a request, and
 * renders a tool result as text. LineBuffer and LongLine assemble lines; EventParser builds on
 * LineBuffer. These three keep their position between calls, so input may be split at any byte.
 * LineBuffer::take has to be repeated until it answers `more` before rest is meaningful, while
 * LongLine leaves finding the LF to its caller, who ends each line with take or clear. The free
 * functions keep no state.
 */
#include "agent/mcp/lines.h"

#include <cctype>
#include <stdexcept>
#include <vector>

#include "agent/mcp/internal.h"
#include "agent/mcp/mcp.h"
#include "common/text.h"

namespace orvantis::mcp::detail {
namespace {

// Equal to LongLine::STRING_CHARS, so a string shortened there can still fill a whole tool result.
// Raising this one alone would not show more of a string that was cut.
constexpr std::size_t CALL_TEXT_CHARS = 24000;
constexpr std::size_t CALL_JSON_CHARS = 4000;

}  // namespace

// Searches only from `scanned_` on, so a long line arriving in small pieces is not rescanned from
// its start. With `max` 10, eleven bytes without LF give `too_long`; if "xy\nok\n" follows, "xy"
// is discarded as the tail of that line and "ok" is returned.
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
  // The tail of a line already reported: its bytes go as they come, without a second `too_long`,
  // and memory stays bounded while the LF is awaited.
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
  // The tail of an over-long line must not pass for a line of its own.
  if (out_.empty() || skip_line_) return std::nullopt;
  std::string last = std::move(out_);
  out_.clear();
  scanned_ = 0;
  return last;
}

void LongLine::add(std::string_view bytes) {
  seen_ += bytes.size();
  if (cutting_) {
    cut(bytes);
    return;
  }
  out_ += bytes;
  if (out_.size() <= HELD) return;
  // The held text is moved out first because cut appends to `out_`. Replaying it from the first
  // byte gives the cutter the same state as if it had seen the line from the start.
  std::string whole = std::move(out_);
  out_.clear();
  cutting_ = true;
  cut(whole);
}

void LongLine::clear() {
  seen_ = 0;
  cutting_ = false;
  out_.clear();
  in_ = In::value;
  string_kept_ = 0;
  hex_left_ = 0;
  need_low_ = false;
  open_.clear();
  safe_len_ = 0;
  safe_open_.clear();
}

std::string LongLine::take() {
  std::string line = std::move(out_);
  if (cutting_) {
    // In the full state the copy may stop anywhere, even inside a string, so it goes back to the
    // last safe point and takes the containers open there, not those open now.
    if (in_ == In::full) {
      line.resize(safe_len_);
      open_ = safe_open_;
    } else if (in_ == In::string || in_ == In::escape || in_ == In::skip_string || in_ == In::skip_escape) {
      open_.clear();  // a line that ends inside a string is no JSON, cut or not
    }
    // Innermost container first: with `open_` at "{[" the line gets "]}".
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) line += *it == '{' ? '}' : ']';
  }
  clear();
  return line;
}

// Between a member or element and the "," after it, or just inside a container, the
// text so far closes into valid JSON.
void LongLine::mark_safe() {
  safe_len_ = out_.size();
  safe_open_ = open_;
}

// A state machine over single bytes whose state lives in members, so a string, escape or character
// may span two calls. It tracks only strings and nesting; whether the text is valid JSON is left
// to the parser.
void LongLine::cut(std::string_view bytes) {
  constexpr std::size_t MAX_DEPTH = 512;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    switch (in_) {
      case In::full:
        return;
      case In::value:
        if (c == '"') {
          in_ = In::string;
          string_kept_ = 0;
        } else if (c == '{' || c == '[') {
          if (open_.size() >= MAX_DEPTH) {
            // Deeper than any reader takes: the line is dropped as it would be whole.
            out_.clear();
            // With nothing safe to go back to, take returns an empty line.
            safe_len_ = 0;
            safe_open_.clear();
            in_ = In::full;
            return;
          }
          open_ += static_cast<char>(c);
          out_ += static_cast<char>(c);
          // Marked after the bracket is copied, so cutting back here closes an empty container.
          mark_safe();
          continue;
        } else if ((c == '}' || c == ']') && !open_.empty()) {
          open_.pop_back();
        } else if (c == ',' && !open_.empty()) {
          // Marked before the comma is copied: "[1,2," goes back to "[1,2" and closes as "[1,2]",
          // with no trailing comma.
          mark_safe();
        }
        out_ += static_cast<char>(c);
        break;
      case In::string:
        if (hex_left_ > 0) {
          // Inside a four-digit escape, and after a high surrogate until its low half: no cut here.
          hex_ = hex_ * 16 + static_cast<unsigned>(std::isdigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
          if (--hex_left_ == 0) need_low_ = hex_ >= 0xD800 && hex_ <= 0xDBFF;
        } else if (c == '"') {
          in_ = In::value;
        } else if ((c & 0xC0) == 0x80) {
          // the rest of a character already counted
        } else if (need_low_ && c == '\\') {
          in_ = In::escape;  // the low half: part of the character before
        } else if (string_kept_ >= STRING_CHARS) {
          in_ = c == '\\' ? In::skip_escape : In::skip_string;
          continue;
        } else {
          ++string_kept_;
          need_low_ = false;
          if (c == '\\') in_ = In::escape;
        }
        out_ += static_cast<char>(c);
        break;
      case In::escape:
        in_ = In::string;
        if (c == 'u') hex_left_ = 4, hex_ = 0;
        out_ += static_cast<char>(c);
        break;
      case In::skip_string:
        if (c == '"') {
          in_ = In::value;
          // The closing quote is copied even though the text before it was dropped, so the
          // shortened string stays well formed.
          out_ += '"';
        } else if (c == '\\') {
          in_ = In::skip_escape;
        }
        break;
      case In::skip_escape:
        in_ = In::skip_string;
        break;
    }
    // Checked after each copied byte, so the copy passes HELD by no more than a few bytes.
    if (out_.size() > HELD && in_ != In::full) in_ = In::full;
  }
}

std::vector<EventParser::Event> EventParser::add(std::string_view bytes, std::size_t max) {
  std::vector<Event> out;
  lines_.add(bytes);
  std::string line;
  for (;;) {
    LineBuffer::Step step = lines_.take(max, line);
    if (step == LineBuffer::Step::more) break;
    // Only the line is lost; the event being collected goes on with its other lines.
    if (step == LineBuffer::Step::too_long) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      // A flag, not `data_.empty()`, decides here: a lone "data:" line yields an event with empty
      // data, while a block without data lines yields none. `last_id_` is not reset, so an event
      // without an `id:` of its own gets the earlier one.
      if (has_data_) out.push_back(Event{last_id_, std::move(data_)});
      data_.clear();
      has_data_ = false;
      continue;
    }
    if (line.front() == ':') continue;
    std::size_t colon = line.find(':');
    std::string_view field = std::string_view(line).substr(0, colon);
    std::string_view value = colon == std::string::npos ? std::string_view() : std::string_view(line).substr(colon + 1);
    // Just one leading space belongs to the syntax; further ones are part of the value.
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
  // Invalid UTF-8 is decoded lossily first, so a stray byte need not cost the whole reply.
  std::optional<Json> msg = parse_json(text::is_valid_utf8(line) ? std::string(line) : text::decode_lossy(line));
  if (!msg) return std::nullopt;
  if (!msg->is_object()) throw std::invalid_argument(name + " 发来的消息不是 JSON 对象");
  return reply_for(std::move(*msg), id, name);
}

namespace {

// Whether `msg` is the reply with `id`; throws for an error reply and a malformed one.
// `result` is then its `result` member, or nullptr when that is blank.
template <class J>
bool is_reply(J& msg, const Json& id, const std::string& name, J*& result) {
  const Json* got_id = member(msg, "id");
  if (!got_id || *got_id != id) return false;
  // A null `error` counts as absent, and the result is then read as usual.
  if (const Json* err = member(msg, "error"); err && !err->is_null()) {
    if (!err->is_object()) throw std::invalid_argument(name + " 的错误回复不是 JSON 对象");
    const Json* message = member(*err, "message");
    throw MCPError(name + ": " + (message ? as_text(*message) : dump_line(*err)));
  }
  auto it = msg.find("result");  // an object: it has an id
  result = it == msg.end() || blank(&*it) ? nullptr : &*it;
  if (result && !result->is_object()) throw std::invalid_argument(name + " 的回复 result 不是 JSON 对象");
  return true;
}

}  // namespace

std::optional<Json> reply_for(const Json& message, const Json& id, const std::string& name) {
  const Json* result = nullptr;
  if (!is_reply(message, id, name, result)) return std::nullopt;
  return result ? *result : Json::object();
}

std::optional<Json> reply_for(Json&& message, const Json& id, const std::string& name) {
  Json* result = nullptr;
  if (!is_reply(message, id, name, result)) return std::nullopt;
  return result ? std::move(*result) : Json::object();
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
  // Without title or name the uri stands alone, not repeated in angle brackets.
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
  // The size is worked out from the base64 length, four characters for three bytes, without
  // decoding: 4000 characters give 3000. Padding is counted as data.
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
      // Compared as parsed values, so a text block with different spacing still counts as the same
      // output.
      std::optional<Json> parsed = parse_json(p);
      if (parsed && *parsed == *structured) told = true;
    }
    if (!told) pieces.push_back(dump_line(*structured));
  }
  // Tests for no pieces, not for empty text: a single text item without `text` gives an empty
  // string, not the JSON fallback.
  if (pieces.empty()) return text::first_chars(dump_line(result), CALL_JSON_CHARS);
  std::string joined;
  for (const std::string& p : pieces) {
    if (&p != &pieces.front()) joined += '\n';
    joined += p;
  }
  return text::first_chars(joined, CALL_TEXT_CHARS);
}

}  // namespace orvantis::mcp::detail
