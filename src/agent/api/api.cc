// The JSON side of the client: the blocking JSON request function, the texts of its
// failures, and the operations built on it (login with its registration fall-back,
// me, post). Each operation leaves the loop for one worker of the pool per request.
#include "agent/api/api.h"

#include <mutex>

#include "agent/api/request.h"
#include "net/trust.h"
#include "common/io.h"
#include "common/text.h"

namespace orvantis::api {
namespace {

struct SettingsBox {
  std::mutex mutex;
  Settings value;
};

SettingsBox& settings_box() {
  static SettingsBox box;
  return box;
}

// The refusal text that means "unknown e-mail or wrong password"; only it makes
// login try registration, so a server that refuses for any other reason (a banned
// account, a full database) is never asked to create an account.
constexpr std::string_view WRONG_CREDENTIALS = "邮箱或密码";

// A registration refusal because the e-mail already has an account.
bool says_account_exists(std::string_view message) {
  std::string lower = text::to_lower_ascii(message);
  for (std::string_view sign : {"已经注册", "已注册", "注册过", "已存在", "already"})
    if (lower.find(sign) != std::string::npos) return true;
  return false;
}

}  // namespace

void configure(Settings s) {
  {
    SettingsBox& box = settings_box();
    std::lock_guard lock(box.mutex);
    box.value = s;
  }
  net::trust::configure(std::move(s.trust));
}

Settings settings() {
  SettingsBox& box = settings_box();
  std::lock_guard lock(box.mutex);
  return box.value;
}

TrustReport trust_report() { return trust::report(); }

std::string error_message(int status, std::string_view reason, std::string_view body) {
  if (std::optional<Json> v = parse_json(text::decode_lossy(body));
      v && v->is_object() && v->contains("detail") && !(*v)["detail"].is_null()) {
    return as_text((*v)["detail"]);
  }
  std::string_view phrase = transport::reason_phrase(status);
  if (!phrase.empty()) return std::string(phrase);
  if (!reason.empty()) return std::string(reason);
  return "HTTP " + std::to_string(status);
}

std::string unreachable_message(const transport::Failure& f) {
  if (f.certificate) return std::string(CERTIFICATE_MESSAGE);
  return "连不上服务器：" + (f.cause ? readable::explain(*f.cause, f.text) : f.text);
}

std::string broken_stream_message(const transport::Failure& f) {
  std::string technical = f.kind + ": " + f.text;
  return f.cause ? readable::explain(*f.cause, technical) : technical;
}

Json json_request(const std::string& url, const std::string& token, const std::string& method,
                  const std::optional<Json>& body, Duration timeout) {
  transport::Request req;
  req.method = method;
  req.url = url;
  req.connect_timeout = req.idle_timeout = timeout;
  req.headers.push_back("Accept: application/json");
  if (body) {
    req.body = dump_ascii(*body);
    req.headers.push_back("Content-Type: application/json");
  }
  if (!token.empty()) req.headers.push_back("Authorization: Bearer " + token);

  int status = 0;
  std::string reason, reply;
  transport::Receiver rx{
      .on_status = [&](int s, std::string_view r, std::string_view) { status = s, reason = r; },
      .on_body = [&](std::string_view b) { reply.append(b); },
  };
  // A reply that stops coming, or a connection cut while reading, is reported like an
  // unreachable server: the callers only tell the user the server could not be used.
  if (std::optional<transport::Failure> f = transport::perform(req, rx)) throw ControlPlaneError(unreachable_message(*f));
  if (status >= 400) throw ControlPlaneError(error_message(status, reason, reply), status);

  std::string decoded = text::decode_lossy(reply);
  if (text::trim_view(decoded).empty()) return Json::object();
  std::optional<Json> v = parse_json(decoded);
  if (!v) throw ControlPlaneError(std::string(NOT_JSON_MESSAGE));
  return std::move(*v);
}

// The callables handed to the worker pool are named locals moved in, never
// temporaries of the co_await expression: g++ 12 destroys such temporaries a second
// time when the awaited work throws.

asio::awaitable<Json> login(std::string server, std::string email, std::string password, bool allow_register) {
  Json body = {{"email", email}, {"password", password}};
  Duration timeout = settings().request_timeout;
  auto request = [&](std::string_view path) {
    return [url = transport::join_url(server, path), body, timeout] {
      return json_request(url, "", "POST", body, timeout);
    };
  };
  std::string refused;
  try {
    auto fn = request("/api/auth/login");
    co_return co_await io::run_blocking(std::move(fn));
  } catch (const ControlPlaneError& e) {
    // No login route there, or a page instead of an answer: the address is something
    // else (a website, another service), and the user is told so.
    if (e.status() == 404 || e.status() == 405 || (e.status() == 0 && e.message() == NOT_JSON_MESSAGE))
      throw ControlPlaneError("这个地址不是 Orvantis 服务器（" + e.message() + "）", e.status());
    if (!allow_register || e.message().find(WRONG_CREDENTIALS) == std::string::npos) throw;
    refused = e.message();
  }
  try {
    auto fn = request("/api/auth/register");
    co_return co_await io::run_blocking(std::move(fn));
  } catch (const ControlPlaneError& e) {
    // The account exists, so the password was wrong: the login's refusal says that
    // better than the registration's.
    if (says_account_exists(e.message())) throw ControlPlaneError(refused);
    throw;
  }
}

asio::awaitable<Json> me(std::string server, std::string token) {
  auto fn = [url = transport::join_url(server, "/api/me"), token, timeout = settings().request_timeout] {
    return json_request(url, token, "GET", std::nullopt, timeout);
  };
  co_return co_await io::run_blocking(std::move(fn));
}

asio::awaitable<Json> post(std::string server, std::string token, std::string path, Json body, Duration timeout) {
  auto fn = [url = transport::join_url(server, path), token, body = std::move(body), timeout] {
    return json_request(url, token, "POST", body, timeout);
  };
  co_return co_await io::run_blocking(std::move(fn));
}

Json run_payload(const RunRequest& req) {
  Json payload = Json::object();
  payload["session_id"] = req.session_id;
  payload["input"] = req.items;
  payload["tools"] = req.tools;
  payload["system"] = req.system;
  if (!req.model.empty()) payload["model"] = req.model;
  if (req.max_output_tokens && *req.max_output_tokens != 0) payload["max_output_tokens"] = *req.max_output_tokens;
  return payload;
}

EventStream run(std::string server, std::string token, const RunRequest& req) {
  return stream(std::move(server), std::move(token), "/api/agent/run", run_payload(req), settings().read_timeout);
}

}  // namespace orvantis::api
