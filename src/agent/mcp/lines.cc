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

std::optional<Json> reply_for(std::string_view line, const Json& id, const std::string& name) {
  std::optional<Json> msg = parse_json(text::is_valid_utf8(line) ? std::string(line) : text::decode_lossy(line));
  if (!msg) return std::nullopt;
  if (!msg->is_object()) throw std::invalid_argument(name + " 发来的消息不是 JSON 对象");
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
  return std::move((*msg)["result"]);
}

std::string call_text(const Json& result) {
  std::vector<std::string> pieces;
  const Json* content = member(result, "content");
  if (content && content->is_array()) {
    for (const Json& c : *content) {
      if (c.is_string()) {
        pieces.push_back(c.get<std::string>());
      } else if (c.is_object()) {
        const Json* type = member(c, "type");
        if (type && type->is_string() && type->get_ref<const std::string&>() == "text") {
          const Json* t = member(c, "text");
          pieces.push_back(t ? as_text(*t) : "");
        } else {
          pieces.push_back("[" + (type && !type->is_null() ? as_text(*type) : std::string("非文本内容")) + "]");
        }
      }
    }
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
