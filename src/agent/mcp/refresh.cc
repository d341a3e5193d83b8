// Tool lists that change while a task runs. A server announces a change with a
// notification; before the next turn the manager asks each such server for its tools
// again and builds the routes anew from every working server, in configuration order,
// the same way the start built them.
#include <algorithm>

#include "agent/mcp/internal.h"
#include "agent/mcp/mcp.h"

namespace orvantis::mcp {

using detail::member;

void MCPManager::rebuild_routes() {
  routes_.clear();
  for (const std::unique_ptr<MCPServer>& s : servers_) {
    if (failure(s->name())) continue;
    for (const Json& tool : s->tools()) {
      const Json* n = member(tool, "name");
      std::string own = n ? as_text(*n) : "";
      std::string exposed = tool_name(s->name(), own);
      auto same = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.exposed == exposed; });
      if (same != routes_.end()) {
        same->server = s.get();
        same->tool = std::move(own);
      } else {
        routes_.push_back(Route{std::move(exposed), s.get(), std::move(own)});
      }
    }
  }
}

asio::awaitable<void> MCPManager::refresh() {
  bool changed = false;
  for (const std::unique_ptr<MCPServer>& s : servers_) {
    if (failure(s->name()) || !s->tools_changed()) continue;
    try {
      co_await s->reload_tools();
      changed = true;
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      // The old list stays; a call of a tool that went away fails on its own.
    }
  }
  if (changed) rebuild_routes();
}

}  // namespace orvantis::mcp
