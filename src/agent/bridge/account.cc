// Route group "account": first-run setup, log in and out, forget the control plane,
// redeem a top-up code, switch the workspace and the approval mode. These routes are
// the only writers of the account keys, of `assistant_workspace` and of
// `approval_mode`, and the only ones that change the state's workspace and mode after
// start. A failed step changes nothing it has not finished: a login that fails leaves
// the stored account as it was, and the workspace moves only after a good login. The
// file is written first and the running state follows only once the write succeeded,
// so a full disk can never leave the app working with a setting that config.json and
// the page do not show.
// Control-plane requests run on the client's worker threads, so the loop keeps serving
// other routes and a running task's stream meanwhile.
#include "agent/api/api.h"
#include "agent/bridge/bridge.h"
#include "agent/config/config.h"
#include "common/fs.h"
#include "common/readable.h"
#include "common/text.h"

namespace orvantis::bridge {
namespace {

Json ok_reply() {
  Json out = Json::object();
  out["ok"] = true;
  return out;
}

Json credits_reply(const Json& login) {
  Json out = ok_reply();
  out["credits"] = login.contains("credits") && !login["credits"].is_null() ? login["credits"] : Json(0);
  return out;
}

void store(const char* key, const std::string& value) {
  Json change = Json::object();
  change[key] = value;
  config::update(change);
}

// The programs left running belong to the folder they were started in: a move to
// another folder stops them.
void switch_workspace(Bridge& b, const stdfs::path& target) {
  if (b.processes && target != b.state.workspace) b.processes->stop_all();
  b.state.workspace = target;
}

asio::awaitable<Response> setup(Bridge& b, Request& req) {
  std::string wanted = req.str("workspace");
  stdfs::path target = text::trim(wanted).empty() ? default_workspace() : _expand(wanted);
  std::error_code ec;
  stdfs::create_directories(target, ec);
  if (!ec && !stdfs::is_directory(target, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    std::optional<readable::Cause> cause = readable::cause_of_errno(ec.value());
    throw HttpError{400, "建不了这个目录：" + (cause ? readable::explain(*cause, ec.message()) : ec.message())};
  }

  // The account and the workspace go into the file in one write: either both are
  // stored and the workspace then moves, or neither.
  Json extra = Json::object();
  extra["assistant_workspace"] = fs::utf8(target);
  Json login = co_await _save_login(req.str("server"), req.str("email"), req.str("password"), extra);
  switch_workspace(b, target);
  co_return json_reply(credits_reply(login));
}

asio::awaitable<Response> login(Bridge&, Request& req) {
  std::string server = config::text(config::load(), "server");
  if (server.empty()) throw HttpError{409, "还没配置过服务器，请重新走一遍首次配置"};
  Json login = co_await _save_login(server, req.str("email"), req.str("password"));
  co_return json_reply(credits_reply(login));
}

asio::awaitable<Response> logout(Bridge&, Request&) {
  store("token", "");
  co_return json_reply(ok_reply());
}

asio::awaitable<Response> forget(Bridge&, Request&) {
  Json change = Json::object();
  change["token"] = "";
  change["email"] = "";
  change["server"] = "";
  config::update(change);
  co_return json_reply(ok_reply());
}

asio::awaitable<Response> redeem(Bridge&, Request& req) {
  Json cfg = config::load();
  std::string server = config::text(cfg, "server");
  std::string token = config::text(cfg, "token");
  if (server.empty() || token.empty()) throw HttpError{401, "还没登录"};
  Json body = Json::object();
  body["code"] = req.str("code");
  Json reply;
  try {
    reply = co_await api::post(server, token, "/api/redeem", body);
  } catch (const api::ControlPlaneError& e) {
    throw HttpError{400, e.message()};
  }
  co_return json_reply(reply.is_null() ? Json::object() : reply);
}

asio::awaitable<Response> workspace(Bridge& b, Request& req) {
  stdfs::path target = _expand(req.str("workspace"));
  std::error_code ec;
  if (!stdfs::is_directory(target, ec)) throw HttpError{400, "这个目录不存在：" + fs::utf8(target)};
  store("assistant_workspace", fs::utf8(target));
  switch_workspace(b, target);
  Json out = ok_reply();
  out["workspace"] = fs::utf8(target);
  co_return json_reply(out);
}

asio::awaitable<Response> mode(Bridge& b, Request& req) {
  std::string id = req.str("mode");
  if (!find_mode(id)) throw HttpError{400, "没有这个审批档位"};
  store("approval_mode", id);
  b.state.mode = id;
  Json out = ok_reply();
  out["mode"] = id;
  co_return json_reply(out);
}

// Request bodies; limits count characters.
const std::vector<Field> SetupIn = {{"server", Field::STRING, true, 8, 300},
                                    {"email", Field::STRING, true, 3, 200},
                                    {"password", Field::STRING, true, 8, 200},
                                    {"workspace", Field::STRING, false, 0, 500}};
const std::vector<Field> LoginIn = {{"email", Field::STRING, true, 3, 200}, {"password", Field::STRING, true, 8, 200}};
const std::vector<Field> RedeemIn = {{"code", Field::STRING, true, 1, 64}};
const std::vector<Field> WorkspaceIn = {{"workspace", Field::STRING, true, 1, 500}};
// The empty text passes the limit and is then refused as an unknown mode.
const std::vector<Field> ModeIn = {{"mode", Field::STRING, true, 0, 16}};

}  // namespace

asio::awaitable<Json> _save_login(std::string server, std::string email, std::string password,
                                  Json extra) {
  std::string address = text::trim(server);
  while (!address.empty() && address.back() == '/') address.pop_back();
  if (address.rfind("http://", 0) != 0 && address.rfind("https://", 0) != 0)
    throw HttpError{400, "服务器地址要以 http:// 或 https:// 开头"};

  Json reply;
  try {
    reply = co_await api::login(address, text::trim(email), password, true);
  } catch (const api::ControlPlaneError& e) {
    throw HttpError{401, e.message()};
  }
  // Without a token there is no login to keep; storing an empty one would only look
  // like a successful setup that then shows the login screen again.
  const Json* token = reply.is_object() && reply.contains("token") ? &reply["token"] : nullptr;
  if (!token || !token->is_string() || token->get_ref<const std::string&>().empty())
    throw HttpError{401, "登录失败：服务器没有返回登录令牌"};

  Json change = Json::object();
  change["server"] = address;
  const Json* given = reply.contains("email") ? &reply["email"] : nullptr;
  change["email"] = given && given->is_string() ? given->get<std::string>() : email;
  change["token"] = *token;
  for (auto it = extra.begin(); it != extra.end(); ++it) change[it.key()] = it.value();
  config::update(change);
  co_return reply;
}

void register_account_routes(Bridge& b) {
  auto bind = [&b](asio::awaitable<Response> (*fn)(Bridge&, Request&)) -> Handler {
    return [&b, fn](Request& req) { return fn(b, req); };
  };
  b.add({"POST", "/local/setup", Guard::TOKEN, SetupIn, {}, bind(setup)});
  b.add({"POST", "/local/login", Guard::TOKEN, LoginIn, {}, bind(login)});
  b.add({"POST", "/local/logout", Guard::TOKEN, {}, {}, bind(logout)});
  b.add({"POST", "/local/forget", Guard::TOKEN, {}, {}, bind(forget)});
  b.add({"POST", "/local/redeem", Guard::TOKEN, RedeemIn, {}, bind(redeem)});
  b.add({"POST", "/local/workspace", Guard::TOKEN, WorkspaceIn, {}, bind(workspace)});
  b.add({"POST", "/local/mode", Guard::TOKEN, ModeIn, {}, bind(mode)});
}

}  // namespace orvantis::bridge
