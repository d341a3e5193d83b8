/*
 * Answers the app's requests and carries agent turns to the model service and back. Ordinary
 * endpoints go through handle, which routes the call and turns exceptions into error replies. An
 * agent turn takes two steps: prepare checks the request and builds the upstream body, throwing
 * while a plain refusal can still be sent, and run then exchanges that body, streams the text,
 * charges the account and ends with either an error event or the closing events. The configuration
 * and the store are held by reference and shared with the Accounts member, so both must outlive
 * the service.
 */
#include "server/service.h"

#include <stdexcept>

#include "common/log.h"
#include "common/text.h"
#include "server/ledger.h"
#include "server/refusal.h"

namespace orvantis::server {
namespace {

Reply refusal(int status, const std::string& detail) { return {status, Json{{"detail", detail}}}; }

// Valid JSON of another kind, such as [1], is refused like broken JSON, so callers can look up
// members without checking the type again.
Json body_object(const Call& call) {
  std::optional<Json> j = parse_json(call.body);
  if (!j || !j->is_object()) throw Refusal(400, "请求体要是一个 JSON 对象");
  return *j;
}

// A missing member and one of the wrong type get the same 422. An empty string passes; judging its
// content is left to the caller.
std::string text_member(const Json& j, const char* key, const char* what) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) throw Refusal(422, std::string("请求体缺少文本成员 ") + key + "（" + what + "）");
  return it->get<std::string>();
}

// Only the last case passes the upstream's own detail on to the user; the others replace it with
// advice. The specific codes come first, and 500 and above share one text, so 503 reads as a
// temporary fault while 400 shows the detail.
std::string upstream_message(int status, const std::string& detail, const std::string& model) {
  std::string code = "（HTTP " + std::to_string(status) + "）";
  if (status == 401 || status == 403) return "模型服务拒绝了本服务器的密钥" + code + "，请联系管理员检查上游 API 密钥";
  if (status == 429) return "模型服务繁忙或额度已用完" + code + "，请稍等一会儿再试";
  if (status == 404) return "模型服务找不到模型「" + model + "」" + code + "，请联系管理员检查模型设置";
  if (status >= 500) return "模型服务暂时出错" + code + "，请稍后重试";
  return "模型服务拒绝了这次请求" + code + (detail.empty() ? "" : "：" + detail);
}

}  // namespace

std::string redact(std::string text, const std::string& secret) {
  // An empty secret would match at every position and the loop would never end; a very short one
  // would blank out ordinary text.
  if (secret.size() < 4) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "[已隐藏]");
  return text;
}

Service::Service(const Config& cfg, storage::Store& store) : cfg_(cfg), store_(store), accounts_(cfg, store) {}

// The order of the handlers matters: a Refusal carries its own status and wording to the client,
// while for storage and other failures the cause goes to the log and the client gets a general 503
// or 500.
Reply Service::handle(const Call& call) {
  try {
    return route(call);
  } catch (const Refusal& r) {
    return refusal(r.status(), r.message());
  } catch (const storage::StorageError& e) {
    log::print_err("storage: " + e.message());
    return refusal(503, "服务器暂时无法处理请求（数据库出错），请稍后再试");
  } catch (const std::exception& e) {
    log::print_err(std::string("internal: ") + e.what());
    return refusal(500, "服务器内部出错，请稍后再试");
  }
}

// Paths are matched before methods, so a wrong method on a known path gives 405 and an unknown
// path 404.
Reply Service::route(const Call& call) {
  auto need = [&](const char* method) {
    if (call.method != method) throw Refusal(405, std::string("这个地址只接受 ") + method + " 请求");
  };
  if (call.path == "/api/auth/login" || call.path == "/api/auth/register") {
    need("POST");
    Json body = body_object(call);
    std::string email = text_member(body, "email", "邮箱");
    std::string password = text_member(body, "password", "密码");
    Session s = call.path == "/api/auth/login" ? accounts_.login(email, password, call.address)
                                               : accounts_.register_account(email, password, call.address);
    return {200, Json{{"token", s.token}, {"email", s.account.email}, {"credits", s.credits}}};
  }
  if (call.path == "/api/me") {
    need("GET");
    storage::Account a = accounts_.authenticate(call.token);
    return {200, Json{{"email", a.email}, {"credits", store_.balance(a.id)}}};
  }
  if (call.path == "/api/redeem") {
    need("POST");
    // The token is checked before the body is parsed, so a caller who is not logged in learns
    // nothing about the body's errors.
    storage::Account a = accounts_.authenticate(call.token);
    Json body = body_object(call);
    storage::Redeemed r = redeem_code(store_, a.id, text_member(body, "code", "兑换码"));
    return {200, Json{{"ok", true}, {"credits_added", r.added}, {"credits", r.balance}}};
  }
  // Turns are served by prepare and run, so a call for this path that ends up here is refused
  // whatever its method.
  if (call.path == "/api/agent/run") return refusal(405, "这个地址只接受 POST 请求");
  if (call.path == "/healthz") return {200, Json{{"ok", true}}};
  // The echoed path is cut to 200 characters so that a huge one does not come back in full.
  return refusal(404, "没有这个地址：" + text::first_chars(call.path, 200));
}

Turn Service::prepare(const Call& call) {
  if (call.method != "POST") throw Refusal(405, "这个地址只接受 POST 请求");
  storage::Account a = accounts_.authenticate(call.token);
  Json body = body_object(call);
  // Called for its check alone: the member must be there, but its value is not used.
  text_member(body, "session_id", "会话编号");
  if (!body.contains("input") || !body["input"].is_array()) throw Refusal(422, "请求体缺少数组成员 input（对话内容）");
  // Absent tools mean an empty list, but an explicit null is present and not an array, so it is
  // refused. A system member that is not text is treated as absent instead.
  Json tools = body.contains("tools") ? body["tools"] : Json::array();
  if (!tools.is_array()) throw Refusal(422, "请求体的 tools 要是数组");
  std::string system = body.contains("system") && body["system"].is_string() ? body["system"].get<std::string>() : "";
  std::string model = cfg_.upstream.model;
  // Absent, null and empty all mean the configured model. That default passes through
  // model_allowed as well.
  if (auto m = body.find("model"); m != body.end() && !m->is_null()) {
    if (!m->is_string()) throw Refusal(422, "请求体的 model 要是文本");
    if (!m->get_ref<const std::string&>().empty()) model = m->get<std::string>();
  }
  if (!model_allowed(cfg_, model)) throw Refusal(400, "本服务器不提供模型「" + model + "」，请在设置里清空模型名或换一个");
  std::optional<std::int64_t> max_tokens;
  if (auto m = body.find("max_output_tokens"); m != body.end() && !m->is_null()) {
    std::optional<long long> n = as_whole_number(*m);
    if (!n || *n < 0) throw Refusal(422, "请求体的 max_output_tokens 要是非负整数");
    max_tokens = *n;
  }
  // The price is known only after the turn, so any positive balance, even 1, lets it start.
  if (store_.balance(a.id) <= 0) throw Refusal(402, "额度已用完，请先用兑换码充值");
  Json request;
  try {
    request = upstream::chat_request(body["input"], tools, system, model, max_tokens, cfg_.upstream.include_usage);
  } catch (const std::invalid_argument& e) {
    throw Refusal(422, std::string("对话内容无法识别：") + e.what());
  }
  return Turn{a.id, model, dump_line(request)};
}

// Works in a fixed order: exchange, sort out the outcome, charge, then emit the ending. Text is
// emitted during the exchange, so a later failure cannot take it back and can only add an error
// event.
void Service::run(const Turn& turn, const std::function<void(const Json&)>& emit, upstream::Stopper& stopper) {
  upstream::ChatStream chat([&](const std::string& piece) { emit(Json{{"type", "text"}, {"text", piece}}); });
  int status = 0;
  bool event_stream = true;
  std::string error_body, whole_body;
  upstream::Receiver rx{
      .on_status =
          [&](int s, const std::string& type) {
            status = s;
            // A reply without a content type is taken for an event stream; only one naming json is
            // collected whole and parsed at the end.
            event_stream = type.empty() || type.find("json") == std::string::npos;
          },
      .on_body =
          [&](std::string_view bytes) {
            if (status >= 400) {
              // The size is tested before appending, so the text can pass 64 KiB by one piece,
              // after which further pieces are dropped. The whole-body limit below works the same
              // way.
              if (error_body.size() < 64 * 1024) error_body.append(bytes);
            } else if (event_stream) {
              chat.feed(bytes);
            } else if (whole_body.size() < (64u << 20)) {
              whole_body.append(bytes);
            }
          },
  };
  upstream::Request req;
  req.url = cfg_.upstream.base_url + "/chat/completions";
  req.headers = {"Content-Type: application/json", "Accept: text/event-stream"};
  if (!cfg_.upstream.api_key.empty()) req.headers.push_back("Authorization: Bearer " + cfg_.upstream.api_key);
  req.body = turn.upstream_body;
  req.connect_timeout = std::chrono::seconds(cfg_.upstream.connect_timeout_s);
  req.idle_timeout = std::chrono::seconds(cfg_.upstream.idle_timeout_s);
  req.ca_file = cfg_.upstream.ca_file;

  std::optional<upstream::Failure> failure = upstream::exchange(req, rx, stopper);
  if (!failure && status < 400) {
    if (event_stream)
      chat.finish();
    else
      chat.feed_whole(whole_body);
  }

  std::string message, log_detail;
  // message is for the client and log_detail for the log; an empty message means the turn
  // succeeded. A stopped turn sets only log_detail, since nobody is left to read a message.
  if (failure && failure->kind == upstream::Failure::STOPPED) {
    log_detail = "client closed the stream";
  } else if (failure) {
    log_detail = failure->text;
    if (failure->kind == upstream::Failure::CONNECT)
      message = "连不上模型服务，请稍后再试；一直如此请联系管理员";
    else if (failure->kind == upstream::Failure::TIMEOUT)
      message = "模型服务太久没有回应，请稍后再试";
    else
      message = "模型服务的回复中途断开了，请重试";
  } else if (status >= 400) {
    std::string detail = upstream::error_text(error_body);
    log_detail = "HTTP " + std::to_string(status) + ": " + detail;
    // The upstream may quote the key in its error, so the detail is redacted before it reaches the
    // user, and again before the log.
    message = upstream_message(status, redact(detail, cfg_.upstream.api_key), turn.model);
  } else if (!chat.error().empty()) {
    log_detail = chat.error();
    message = "模型服务出错：" + redact(chat.error(), cfg_.upstream.api_key);
  } else if (!chat.complete()) {
    log_detail = "stream ended without a finish";
    message = "模型服务的回复中途断开了，请重试";
  }
  if (!log_detail.empty()) log::print_err("upstream: " + redact(log_detail, cfg_.upstream.api_key));

  // The upstream's own count when it gave one; else, when it produced anything, an
  // estimate of four bytes a token — a turn that was cut still cost the operator.
  std::int64_t in_tokens = chat.input_tokens(), out_tokens = chat.output_tokens();
  if (!chat.has_usage() && chat.output_bytes() > 0) {
    // Input rounds down and output up: a 4002-byte body counts as 1000 tokens and 10 bytes of
    // output as 3, so any output costs at least one token.
    in_tokens = static_cast<std::int64_t>(turn.upstream_body.size() / 4);
    out_tokens = static_cast<std::int64_t>((chat.output_bytes() + 3) / 4);
  }
  std::int64_t spent = price_credits(price_for(cfg_, turn.model), in_tokens, out_tokens);
  std::int64_t left = 0;
  try {
    // With no tokens, as when the connection failed, nothing is recorded and the balance is only
    // read.
    left = (in_tokens || out_tokens) ? store_.charge(turn.account_id, turn.model, in_tokens, out_tokens, spent, unix_now())
                                     : store_.balance(turn.account_id);
  } catch (const storage::StorageError& e) {
    log::print_err("storage: charging a turn failed: " + e.message());
    // An upstream failure found earlier keeps its message; the charging error is shown only when
    // the turn had otherwise succeeded.
    if (message.empty()) message = "服务器记账失败（数据库出错），请稍后再试";
  }
  // This check stands after the charge, so a turn the client abandoned is still paid for.
  if (stopper.requested()) return;
  if (!message.empty()) {
    emit(Json{{"type", "error"}, {"message", message}});
    return;
  }
  // Tool calls wait until the reply is known to be complete and the charge has gone through, so a
  // turn that was cut never hands the app a call to act on.
  for (const Json& call : chat.tool_call_events()) emit(call);
  emit(Json{{"type", "output_items"}, {"items", chat.output_items()}});
  emit(Json{{"type", "done"}, {"credits_spent", spent}, {"credits_left", left}});
}

}  // namespace orvantis::server
