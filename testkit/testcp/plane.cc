/*
 * Keeps accounts, tokens, redeem codes, scripted turns and a log of requests in memory, and
 * answers parsed HTTP requests from them. Control enters at handle, which serves the test routes,
 * logs everything else, and then looks for a canned reply before it checks method, token and body.
 * A run request yields a Turn to be streamed instead of a finished reply; its record number lets
 * stream_ended find the log entry again, and charge takes credits from the account. Nothing here
 * locks, so calls on one Plane must not overlap.
 */
#include "testkit/testcp/plane.h"

#include <cmath>

#include "common/random.h"
#include "common/text.h"

namespace orvantis::testcp {
namespace {

constexpr const char* WRONG_CREDENTIALS = "邮箱或密码错误";
// Starts with the same words as WRONG_CREDENTIALS because the contract promises a detail
// containing "邮箱或密码" for an existing e-mail; keep them when rewording.
constexpr const char* EMAIL_TAKEN = "邮箱或密码错误：这个邮箱已经注册过";
constexpr const char* NOT_LOGGED_IN = "登录已失效，请重新登录";
constexpr const char* BAD_CODE = "兑换码无效或已被使用";
constexpr const char* NO_TURN_LEFT = "测试控制面：脚本里没有更多回合了";

HttpOut reply(const Json& body, int status = 200) { return {status, dump_line(body), "application/json"}; }
HttpOut refuse(int status, const std::string& detail) { return reply(Json{{"detail", detail}}, status); }

bool is_text(const Json& obj, const char* key) { return obj.contains(key) && obj[key].is_string(); }

// Takes the first pair with this exact name, without percent-decoding, and skips pairs that have
// no '='. For "until_closed=2&timeout_ms=50" and the name timeout_ms, the text "50" is converted.
std::optional<long long> query_number(std::string_view query, std::string_view name) {
  for (const std::string& pair : text::split(query, '&')) {
    std::size_t eq = pair.find('=');
    if (eq == std::string::npos || std::string_view(pair).substr(0, eq) != name) continue;
    return as_whole_number(Json(pair.substr(eq + 1)));
  }
  return std::nullopt;
}

}  // namespace

// Writes whole amounts without a fraction: 100.0 becomes 100, while 99.5 stays a double. The bound
// lies just below 2^53, up to which a double holds every whole number exactly.
Json credit_number(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9e15) return static_cast<long long>(v);
  return v;
}

// Compares exactly, so the stored names must already be in lower case. The first match wins, and
// the pointer is good only as long as the HttpIn.
const std::string* HttpIn::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return &v;
  return nullptr;
}

// Returns an empty string for a usable script, else the first problem, counting turns from 1:
// [[{}], 5] gives "turn 2 is not an array of events". What is inside a step is not checked, and an
// empty script or turn passes.
std::string check_script(const Json& script) {
  if (!script.is_array()) return "the script must be a JSON array of turns";
  for (std::size_t t = 0; t < script.size(); ++t) {
    if (!script[t].is_array()) return "turn " + std::to_string(t + 1) + " is not an array of events";
    for (const Json& step : script[t])
      if (!step.is_object()) return "turn " + std::to_string(t + 1) + " holds an event that is not an object";
  }
  return "";
}

// The body reads opts_, because opts has been moved from. The turns are copied into the queue, so
// opts_.script stays whole for --loop.
Plane::Plane(Options opts) : opts_(std::move(opts)) {
  for (const Account& a : opts_.accounts) {
    accounts_[a.email] = {a.password, opts_.start_credits};
    if (!a.token.empty()) tokens_[a.token] = a.email;
  }
  for (const auto& [code, amount] : opts_.codes) codes_[code] = amount;
  for (const Json& turn : opts_.script) turns_.push_back(turn);
}

// Gives the account's e-mail, or an empty string when the header is missing, has another scheme or
// holds an unknown token. The 7 skips "Bearer ".
std::string Plane::bearer(const HttpIn& in) const {
  const std::string* auth = in.header("authorization");
  if (!auth || !auth->starts_with("Bearer ")) return "";
  auto it = tokens_.find(auth->substr(7));
  return it == tokens_.end() ? "" : it->second;
}

Json Plane::balance(const std::string& email) const {
  auto it = accounts_.find(email);
  return it == accounts_.end() ? Json(nullptr) : credit_number(it->second.credits);
}

// Returns the balance after the deduction, or null for an unknown account. A spent value that is
// not a number leaves the balance alone, and there is no floor at zero.
Json Plane::charge(const std::string& email, const Json& spent) {
  auto it = accounts_.find(email);
  if (it == accounts_.end()) return nullptr;
  if (spent.is_number()) it->second.credits -= spent.get<double>();
  return credit_number(it->second.credits);
}

void Plane::stream_ended(std::size_t record, const std::string& outcome, std::size_t events_sent) {
  // Counted before the record is looked up, so streams whose log entry was deleted still add to
  // the total.
  if (outcome == "client_closed") ++client_closed_;
  // Record numbers run on across deletions. With log_base_ 3, record 1 is gone and record 4 is at
  // index 1. The first test also keeps the unsigned subtraction from wrapping.
  if (record < log_base_ || record - log_base_ >= log_.size()) return;   // forgotten meanwhile
  Json& entry = log_[record - log_base_];
  entry["stream"] = outcome;
  entry["events_sent"] = events_sent;
}

// Takes queued turns first, then goes round the original script if looping is on. When neither has
// a turn, the client gets a single error event rather than an HTTP error.
Turn Plane::next_turn(const std::string& email) {
  Turn turn;
  turn.email = email;
  if (!turns_.empty()) {
    turn.steps = std::move(turns_.front());
    turns_.pop_front();
  } else if (opts_.loop && !opts_.script.empty()) {
    turn.steps = opts_.script[loop_next_++ % opts_.script.size()];
  } else {
    turn.steps = Json::array({Json{{"type", "error"}, {"message", NO_TURN_LEFT}}});
  }
  return turn;
}

// Registering and logging in differ only in how they find the account; after that, it points to
// the account in both cases and a new token is issued. Earlier tokens keep working.
HttpOut Plane::auth_route(const HttpIn& in, bool registering) {
  std::optional<Json> body = parse_json(in.body);
  if (!body || !body->is_object() || !is_text(*body, "email") || !is_text(*body, "password"))
    return refuse(422, "请求体要有文本成员 email 和 password");
  std::string email = (*body)["email"], password = (*body)["password"];
  auto it = accounts_.find(email);
  if (registering) {
    if (it != accounts_.end()) return refuse(400, EMAIL_TAKEN);
    it = accounts_.emplace(email, Holder{password, opts_.start_credits}).first;
  } else if (it == accounts_.end() || it->second.password != password) {
    return refuse(401, WRONG_CREDENTIALS);
  }
  std::string token = "tcp_" + random::hex(random::secure_bytes(16));
  tokens_[token] = email;
  return reply(Json{{"token", token}, {"email", email}, {"credits", credit_number(it->second.credits)}});
}

HttpOut Plane::test_route(const HttpIn& in) {
  if (in.path == "/_test/requests") {
    if (in.method == "DELETE") {
      // Moves the base past the deleted entries: with base 0 and five entries it becomes 5, so
      // numbers already given to open streams are never reused.
      log_base_ += log_.size();
      log_ = Json::array();
      return reply(Json{{"ok", true}});
    }
    return reply(log_);
  }
  if (in.path == "/_test/script" && in.method == "POST") {
    std::optional<Json> script = parse_json(in.body);
    std::string problem = script ? check_script(*script) : "not JSON";
    if (!problem.empty()) return refuse(422, problem);
    turns_.assign(script->begin(), script->end());
    return reply(Json{{"ok", true}, {"turns", turns_.size()}});
  }
  if (in.path == "/_test/reply" && in.method == "POST") {
    std::optional<Json> r = parse_json(in.body);
    if (!r || !r->is_object() || !is_text(*r, "path")) return refuse(422, "需要 path");
    int status = r->value("status", 0);
    if (status == 0) {
      opts_.replies.erase((*r)["path"].get<std::string>());
    } else {
      // The body may be a string, used as it is, or any other JSON value, which is written out as
      // text. The conditional yields a temporary that the reference keeps alive.
      const Json& body = r->contains("body") ? (*r)["body"] : Json("");
      opts_.replies[(*r)["path"]] = {status, body.is_string() ? body.get<std::string>() : dump_line(body)};
    }
    return reply(Json{{"ok", true}});
  }
  return refuse(404, "Not Found");
}

Plane::Outcome Plane::handle(const HttpIn& in) {
  if (in.path.starts_with("/_test/")) return {test_route(in), {}};

  Json entry = Json::object();
  entry["method"] = in.method;
  entry["path"] = in.path;
  if (!in.query.empty()) entry["query"] = in.query;
  Json headers = Json::object();
  // A header that occurs more than once keeps its last value here.
  for (const auto& [k, v] : in.headers) headers[k] = v;
  entry["headers"] = std::move(headers);
  entry["body"] = text::decode_lossy(in.body);
  log_.push_back(std::move(entry));
  std::size_t record = log_base_ + log_.size() - 1;   // stays valid when the log is forgotten

  // Comes after logging but before the method and token checks, so a canned path is recorded and
  // answered whatever was sent. A canned run request uses up no turn.
  if (auto canned = opts_.replies.find(in.path); canned != opts_.replies.end()) {
    const CannedReply& c = canned->second;
    bool json = parse_json(c.body).has_value();
    return {HttpOut{c.status, c.body, json ? "application/json" : "text/plain; charset=utf-8"}, {}};
  }

  auto only = [&](const char* method) { return in.method == method; };
  if (in.path == "/api/auth/login" || in.path == "/api/auth/register") {
    if (!only("POST")) return {refuse(405, "Method Not Allowed"), {}};
    return {auth_route(in, in.path == "/api/auth/register"), {}};
  }
  if (in.path == "/api/me" || in.path == "/api/redeem" || in.path == "/api/agent/run") {
    bool get = in.path == "/api/me";
    if (!only(get ? "GET" : "POST")) return {refuse(405, "Method Not Allowed"), {}};
    std::string email = bearer(in);
    // Checked before the body is parsed, so a request without a known token gets 401 even when its
    // body is malformed.
    if (email.empty()) return {refuse(401, NOT_LOGGED_IN), {}};
    if (get) return {reply(Json{{"email", email}, {"credits", balance(email)}}), {}};

    std::optional<Json> body = parse_json(in.body);
    if (in.path == "/api/redeem") {
      if (!body || !body->is_object() || !is_text(*body, "code")) return {refuse(422, "请求体要有文本成员 code"), {}};
      std::string code = (*body)["code"];
      auto it = codes_.find(code);
      // The code stays in codes_ after use; used_codes_ is what makes it work only once.
      if (it == codes_.end() || used_codes_.count(code)) return {refuse(400, BAD_CODE), {}};
      used_codes_.insert(code);
      accounts_[email].credits += it->second;
      return {reply(Json{{"ok", true}, {"credits_added", credit_number(it->second)}, {"credits", balance(email)}}), {}};
    }
    if (!body || !body->is_object() || !is_text(*body, "session_id") || !body->contains("input") ||
        !(*body)["input"].is_array() || !body->contains("tools") || !(*body)["tools"].is_array() ||
        !is_text(*body, "system"))
      return {refuse(422, "请求体要有 session_id、input、tools 和 system"), {}};
    // A turn is taken only after the body has passed the checks, so a refused request does not
    // shift the script for the next one.
    Turn turn = next_turn(email);
    turn.record = record;
    // The last entry is still this request's own. It reads "open" until stream_ended writes the
    // outcome.
    log_.back()["stream"] = "open";
    return {{}, std::move(turn)};
  }
  return {refuse(404, "Not Found"), {}};
}

// For the server's waiting form of GET /_test/requests.
std::optional<long long> until_closed(const HttpIn& in) { return query_number(in.query, "until_closed"); }
std::optional<long long> timeout_ms(const HttpIn& in) { return query_number(in.query, "timeout_ms"); }

}  // namespace orvantis::testcp
