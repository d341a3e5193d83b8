// Kept test starts of the MCP servers. Each check is one server in a manager of its own,
// started by a detached coroutine; waiters sleep on timers that the check cancels when
// its report is ready. A check is found again by the server's name and replaced as soon
// as that entry of mcp.json differs from the one it tested.
#include "agent/bridge/ext.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>
#include <vector>

#include "agent/config/config.h"
#include "agent/mcp/mcp.h"
#include "common/error.h"

namespace orvantis::bridge {

namespace asio = boost::asio;

struct McpChecks::Check {
  std::string name;
  Json entry;
  bool done = false;
  Json report;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
};

namespace {

Json report_of(const std::string& name, const Json& entry, const mcp::MCPManager* manager) {
  const std::string* failure = manager ? manager->failure(name) : nullptr;
  Json tools = Json::array();
  if (manager && !failure) {
    for (const auto& s : manager->servers()) {
      for (const Json& t : s->tools()) {
        bool named = t.is_object() && t.contains("name");
        tools.push_back(named ? as_text(t["name"]) : "");
      }
    }
  }
  Json report = Json::object();
  report["name"] = name;
  report["command"] = entry.is_object() ? config::text(entry, "command") : "";
  report["args"] = entry.is_object() && entry.contains("args") ? entry["args"] : Json::array();
  // A remote server's address; its headers may hold a secret and are never shown.
  if (entry.is_object() && entry.contains("url") && !entry.contains("command")) report["url"] = config::text(entry, "url");
  report["ok"] = manager && failure == nullptr;
  report["error"] = failure ? *failure : "";
  report["tools"] = std::move(tools);
  return report;
}

asio::awaitable<void> run_check(std::shared_ptr<McpChecks::Check> check) {
  Json servers = Json::object();
  servers[check->name] = check->entry;
  auto manager = std::make_unique<mcp::MCPManager>(servers);
  std::exception_ptr failure;
  try {
    co_await manager->start();
  } catch (...) {
    failure = std::current_exception();
  }
  check->report = report_of(check->name, check->entry, failure ? nullptr : manager.get());
  check->done = true;
  for (auto& w : check->waiters) w->cancel();
  check->waiters.clear();
  if (failure) std::rethrow_exception(failure);
  co_await manager->stop();
}

}  // namespace

McpChecks::McpChecks(asio::any_io_executor ex) : ex_(std::move(ex)) {}
McpChecks::~McpChecks() = default;

std::shared_ptr<McpChecks::Check> McpChecks::check_for(const std::string& name, const Json& entry) {
  std::shared_ptr<Check>& slot = checks_[name];
  if (!slot || slot->entry != entry) {
    slot = std::make_shared<Check>();
    slot->name = name;
    slot->entry = entry;
    asio::co_spawn(ex_, run_check(slot), asio::detached);
  }
  return slot;
}

asio::awaitable<void> McpChecks::until_done(std::shared_ptr<Check> c) {
  if (c->done) co_return;
  auto timer = std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
  c->waiters.push_back(timer);
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  // Woken by the check, or cancelled with the request.
  if (!c->done) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<Json> McpChecks::recheck(std::string name, Json entry) {
  checks_.erase(name);
  std::shared_ptr<Check> c = check_for(name, entry);
  co_await until_done(c);
  co_return c->report;
}

asio::awaitable<Json> McpChecks::reports(Json servers, bool wait) {
  std::vector<std::shared_ptr<Check>> wanted;
  std::set<std::string> names;
  if (servers.is_object()) {
    for (auto it = servers.begin(); it != servers.end(); ++it) {
      wanted.push_back(check_for(it.key(), it.value()));
      names.insert(it.key());
    }
  }
  // Entries removed from the file: their results go, their tests run out on their own.
  std::erase_if(checks_, [&](const auto& kv) { return !names.count(kv.first); });

  if (wait) {
    for (const std::shared_ptr<Check>& c : wanted) co_await until_done(c);
  }
  Json out = Json::array();
  for (const std::shared_ptr<Check>& c : wanted) {
    if (c->done) {
      out.push_back(c->report);
      continue;
    }
    Json pending = report_of(c->name, c->entry, nullptr);
    pending["checking"] = true;
    out.push_back(std::move(pending));
  }
  co_return out;
}

}  // namespace orvantis::bridge
