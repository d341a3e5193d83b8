// The manager: every configured server started in turn under its own limit and stopped
// all together, failures kept as texts, and one flat namespace of exposed tool names
// routed back to the servers. Names are made safe part by part, so two servers (or
// tools) whose names differ only in replaced characters meet on one exposed name: the
// later one takes the route, which keeps the place where the name first appeared.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <stdexcept>

#include "agent/mcp/internal.h"
#include "agent/mcp/mcp.h"
#include "common/text.h"

namespace orvantis::mcp {

using detail::member;

namespace {

constexpr std::size_t SAFE_CHARS = 48;
constexpr std::size_t DESCRIPTION_CHARS = 600;

bool kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string _safe(std::string_view part) {
  // Every character outside the kept set becomes one "_", a character of several bytes
  // too; after decoding, a byte that is no continuation byte starts a character.
  std::string decoded = text::decode_lossy(part);
  std::string out;
  for (unsigned char c : decoded) {
    if (out.size() == SAFE_CHARS) break;
    if (c >= 0x80 && c < 0xC0) continue;
    out += kept(c) ? static_cast<char>(c) : '_';
  }
  return out;
}

std::string tool_name(std::string_view server, std::string_view tool) {
  return "mcp__" + _safe(server) + "__" + _safe(tool);
}

MCPManager::MCPManager(const Json& servers, Limits limits) : limits_(limits) {
  if (!servers.is_object()) return;
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    servers_.push_back(std::make_unique<MCPServer>(it.key(), it.value(), limits));
  }
}

MCPManager::~MCPManager() = default;

const std::string* MCPManager::failure(std::string_view server) const {
  for (const auto& [name, text] : failures_) {
    if (name == server) return &text;
  }
  return nullptr;
}

asio::awaitable<void> MCPManager::start(std::function<void(const std::string&)> starting) {
  for (const std::unique_ptr<MCPServer>& s : servers_) {
    if (starting) starting(s->name());
    std::optional<std::string> failed;
    try {
      if (!co_await detail::within(detail::as_done(s->start()), limits_.start)) failed = "启动超时";
    } catch (const MCPError& e) {
      failed = e.message();
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      failed = describe(e);
    }
    if (failed) failures_.emplace_back(s->name(), std::move(*failed));
  }
  rebuild_routes();
}

Json MCPManager::declarations() const {
  Json out = Json::array();
  for (const Route& r : routes_) {
    static const Json none = Json::object();
    const Json* tool = &none;
    for (const Json& t : r.server->tools()) {
      const Json* n = member(t, "name");
      if ((n ? as_text(*n) : "") == r.tool) {
        tool = &t;
        break;
      }
    }
    const Json* d = member(*tool, "description");
    std::string description = text::first_chars(d ? as_text(*d) : "", DESCRIPTION_CHARS);
    const Json* schema = member(*tool, "inputSchema");
    out.push_back(Json{{"type", "function"},
                       {"name", r.exposed},
                       {"description", "[MCP:" + r.server->name() + "] " + description},
                       {"parameters", detail::blank(schema) ? Json{{"type", "object"}, {"properties", Json::object()}}
                                                            : *schema}});
  }
  return out;
}

bool MCPManager::handles(std::string_view exposed) const {
  return std::any_of(routes_.begin(), routes_.end(), [&](const Route& r) { return r.exposed == exposed; });
}

asio::awaitable<std::string> MCPManager::dispatch(std::string exposed, Json arguments) {
  auto r = std::find_if(routes_.begin(), routes_.end(), [&](const Route& x) { return x.exposed == exposed; });
  if (r == routes_.end()) throw std::out_of_range("没有这个 MCP 工具：" + std::string(exposed));
  try {
    // Always asked for: a server that reports progress keeps a long call alive. The
    // function lives no longer than the call, and `exposed` as long as this frame.
    ProgressFn progress = [this, &exposed](const Json& p) {
      if (on_progress) on_progress(exposed, p);
    };
    co_return co_await r->server->call(r->tool, std::move(arguments), std::move(progress));
  } catch (const MCPError& e) {
    co_return "MCP 调用失败：" + e.message();
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    co_return "MCP 异常：" + describe(e);
  }
}

// All at once: a server that ignores the terminate signal costs its stop limit once,
// however many servers there are.
asio::awaitable<void> MCPManager::stop() {
  if (servers_.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  std::vector<decltype(asio::co_spawn(ex, servers_.front()->stop(), asio::deferred))> stops;
  for (const std::unique_ptr<MCPServer>& s : servers_) stops.push_back(asio::co_spawn(ex, s->stop(), asio::deferred));
  co_await asio::experimental::make_parallel_group(std::move(stops))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

}  // namespace orvantis::mcp
