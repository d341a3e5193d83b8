// Reply helpers and request validation. Validation runs before a route's token guard:
// a body that is not a JSON object, a missing member, a member of another type or a
// length outside the limits gives 422 with a list of failures in `detail`.
#include "agent/bridge/http.h"

#include "common/text.h"

namespace orvantis::bridge {

// The pointer leads into this request's own map, so it is good only while the request lives and
// the entry stays. Names are matched exactly, so the caller must pass them in lower case.
const std::string* Request::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? nullptr : &it->second;
}

const std::string* Request::param(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? nullptr : &it->second;
}

// A member that is missing or not text gives "", so a caller cannot tell these apart from an empty
// text.
std::string Request::str(const std::string& name) const {
  auto it = json.find(name);
  if (it == json.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The port must be spelled out: with port 8080, "LocalHost:8080" passes, while "localhost" alone
// or a request without a Host header is refused.
bool host_allowed(const Request& req, int port) {
  const std::string* host = req.header("host");
  if (!host) return false;
  std::string h = text::to_lower_ascii(*host);
  std::string p = std::to_string(port);
  return h == "127.0.0.1:" + p || h == "localhost:" + p;
}

Response json_reply(const Json& body, int status) {
  Response r;
  r.status = status;
  r.body = dump_compact(body);
  return r;
}

Response error_reply(int status, std::string detail) {
  Json body = Json::object();
  body["detail"] = std::move(detail);
  return json_reply(body, status);
}

namespace {

Json failure(std::vector<std::string> loc, const char* type, std::string msg) {
  Json f = Json::object();
  f["type"] = type;
  Json l = Json::array();
  for (auto& s : loc) l.push_back(s);
  f["loc"] = l;
  f["msg"] = std::move(msg);
  return f;
}

// Both limits are inclusive: with limits 1 and 500, a text of 500 characters passes, and 0 or 501
// adds a failure.
void check_length(const std::string& s, const Field& f, Json& detail) {
  std::size_t n = text::char_count(s);
  if (n < f.min_len)
    detail.push_back(failure({"body", f.name}, "string_too_short", "至少需要 " + std::to_string(f.min_len) + " 个字符"));
  else if (n > f.max_len)
    detail.push_back(failure({"body", f.name}, "string_too_long", "最多 " + std::to_string(f.max_len) + " 个字符"));
}

}  // namespace

// Failures are collected rather than stopping at the first, so one reply can name a missing query
// parameter and several bad members. The caller must check that the list is empty before using
// req.json, which is filled even when a member failed.
Json validate(const Route& route, Request& req) {
  Json detail = Json::array();
  for (const std::string& q : route.required_query) {
    if (!req.query.count(q)) detail.push_back(failure({"query", q}, "missing", "缺少参数"));
  }
  if (!route.body.empty()) {
    auto parsed = parse_json(req.body);
    if (!parsed || !parsed->is_object()) {
      // Text that does not parse gives "json_invalid"; valid JSON of another kind, such as [1],
      // gives "model_attributes_type". Either way there are no members to look up, so checking
      // ends here.
      detail.push_back(failure({"body"}, parsed ? "model_attributes_type" : "json_invalid", "请求内容应为 JSON 对象"));
      return detail;
    }
    Json out = Json::object();
    for (const Field& f : route.body) {
      auto it = parsed->find(f.name);
      // An explicit null counts as missing for a required member; for an optional one it goes on
      // to the type check and fails there, without taking the fallback.
      if (it == parsed->end() || (it->is_null() && f.required)) {
        if (f.required) detail.push_back(failure({"body", f.name}, "missing", "缺少必填项"));
        else out[f.name] = f.fallback;
        continue;
      }
      if (f.type == Field::STRING) {
        if (!it->is_string()) {
          detail.push_back(failure({"body", f.name}, "string_type", "应为文本"));
          continue;
        }
        check_length(it->get<std::string>(), f, detail);
      } else {
        // An empty list passes; a single element that is not text fails the whole list.
        bool ok = it->is_array();
        if (ok)
          for (const Json& e : *it) ok = ok && e.is_string();
        if (!ok) {
          detail.push_back(failure({"body", f.name}, "list_type", "应为文本列表"));
          continue;
        }
      }
      out[f.name] = *it;
    }
    // Built from the declared fields alone, so members the route did not declare never reach its
    // handler.
    req.json = std::move(out);
  }
  return detail;
}

// One pass, so decoded text is not decoded again: "%2541" becomes "%41", not "A".
std::string percent_decode(std::string_view s, bool plus_as_space) {
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it is kept as it stands. For "%4a" the sum is 4 * 16 + 10
    // = 74, the letter "J".
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
      i += 2;
    } else if (plus_as_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace orvantis::bridge
