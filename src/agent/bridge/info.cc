// Route group "info": /local/info, everything the page needs to draw itself — whether
// setup is due, whether the stored login still works, the account, workspace,
// permissions, approval modes, the sandbox, skills, which MCP servers work, and the
// balance. The
// page asks at start-up and after every change it makes.
//
// Its one wait is the control plane's `me` (on the client's worker threads), awaited on
// the loop so other routes and a running task go on; the MCP servers' status is what
// their kept test starts know at that moment, never waited for. A control plane that
// refuses the token is an answer here ("not logged in"), not an error; one that cannot
// be reached (or fails) leaves the login standing and is named in "offline", so the
// page keeps what works without it.
#include <boost/asio/post.hpp>

#include "agent/api/api.h"
#include "agent/bridge/bridge.h"
#include "agent/bridge/ext.h"
#include "agent/config/config.h"
#include "agent/skills/skills.h"
#include "common/fs.h"

namespace orvantis::bridge {
namespace {

struct Balance {
  Json credits = -1;
  bool refused = false;
  std::string offline;  // why the control plane could not be asked
};

asio::awaitable<Balance> balance(std::string server, std::string token) {
  Balance out;
  try {
    Json me = co_await api::me(std::move(server), std::move(token));
    if (me.is_object() && me.contains("credits") && me["credits"].is_number()) out.credits = me["credits"];
  } catch (const api::ControlPlaneError& e) {
    if (e.login_refused()) out.refused = true;
    else out.offline = e.message();
  }
  co_return out;
}

asio::awaitable<Response> info(Bridge& b, Request&) {
  Json cfg = config::load();
  std::string server = config::text(cfg, "server");
  std::string token = config::text(cfg, "token");

  bool logged_in = !server.empty() && !token.empty();
  Json credits = -1;
  std::string offline;
  if (logged_in) {
    Balance got = co_await balance(server, token);
    credits = got.credits;
    offline = got.offline;
    if (got.refused) logged_in = false;
  }

  // The page's first screen must not wait for any MCP server: the status given is what
  // the kept test starts know now, and the servers still being tested are named so the
  // page can ask /local/mcp for them.
  Json reports = co_await b.mcp_checks->reports(config::load_mcp()["servers"], false);
  Json active = Json::array();
  Json checking = Json::array();
  for (const Json& report : reports) {
    if (report["ok"].get<bool>()) active.push_back(report["name"]);
    if (report.contains("checking")) checking.push_back(report["name"]);
  }

  Json modes = Json::array();
  for (const ApprovalMode& m : APPROVAL_MODES) {
    modes.push_back(Json{{"id", m.id}, {"label", m.label}, {"hint", m.hint}, {"risk", m.risk}});
  }
  Json skills = Json::array();
  for (const skills::Skill& s : skills::scan(config::skills_dir())) skills.push_back(s.as_dict());

  Json out = Json::object();
  out["need_setup"] = server.empty();
  out["logged_in"] = logged_in;
  out["offline"] = offline;
  out["server"] = server;
  out["default_server"] = server.empty() ? b.default_server : server;
  out["email"] = config::text(cfg, "email");
  out["site_name"] = config::text(cfg, "site_name_hint");
  out["workspace"] = fs::utf8(b.state.workspace);
  out["permissions"] = b.permissions;
  out["approval_mode"] = b.state.mode;
  out["approval_modes"] = std::move(modes);
  out["skills"] = std::move(skills);
  out["mcp_active"] = std::move(active);
  out["mcp_checking"] = std::move(checking);
  out["credits"] = std::move(credits);
  if (std::optional<std::string> problem = mcp_file_problem()) out["mcp_error"] = *problem;
  // Only the page, which holds the token, learns where the workspace preview is.
  out["preview"] = Json{{"port", b.preview_port}, {"base", b.preview_base()}};
  // Whether commands run in the sandbox, and if not, why.
  out["sandbox"] = command_tools(b, cfg).sandbox_state();
  co_return json_reply(out);
}

}  // namespace

ProgressNote::ProgressNote(Bridge& b, std::string kind, std::string first)
    : b_(b), kind_(std::move(kind)), live_(std::make_shared<bool>(true)) {
  b_.progress[kind_] = std::move(first);
}

ProgressNote::~ProgressNote() {
  *live_ = false;
  b_.progress.erase(kind_);
}

std::function<void(const std::string&)> ProgressNote::reporter() const {
  return [b = &b_, kind = kind_, live = live_](const std::string& text) {
    asio::post(b->ex, [b, kind, live, text] {
      if (*live) b->progress[kind] = text;
    });
  };
}

void register_info_routes(Bridge& b) {
  b.add({"GET", "/local/info", Guard::TOKEN, {}, {}, [&b](Request& req) { return info(b, req); }});
  // What the long operations under way have got to: the page asks while it waits.
  b.add({"GET", "/local/progress", Guard::TOKEN, {}, {}, [&b](Request&) -> asio::awaitable<Response> {
           Json notes = Json::object();
           for (const auto& [kind, text] : b.progress) notes[kind] = text;
           co_return json_reply(Json{{"progress", std::move(notes)}});
         }});
}

}  // namespace orvantis::bridge
