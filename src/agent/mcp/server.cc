// One MCP connection's life: reading its entry, choosing how to reach the server (a
// child process or a remote address), the handshake, and the stop. The conversation
// itself (requests, replies, notifications, the call text) is in wire.cc; the ways to
// the server are in stdio.cc and http.cc.
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "agent/mcp/internal.h"
#include "agent/mcp/mcp.h"
#include "agent/mcp/transport.h"
#include "common/text.h"

namespace orvantis::mcp {

using detail::member;

namespace {

// How long a stopping connection gives the server to take the news of a cancelled call:
// sending it, and a moment to read it before the process or session is ended.
constexpr std::chrono::seconds CANCEL_NOTICE{3};
constexpr std::chrono::milliseconds CANCEL_GRACE{300};

double read_timeout(const Json* v) {
  double t = DEFAULT_TIMEOUT;
  if (v && v->is_number()) {
    t = v->get<double>();
  } else if (v && v->is_string()) {
    std::string s = text::trim(v->get_ref<const std::string&>());
    char* end = nullptr;
    double parsed = std::strtod(s.c_str(), &end);
    if (!s.empty() && end == s.c_str() + s.size()) t = parsed;
  }
  return std::isnan(t) ? DEFAULT_TIMEOUT : t;
}

}  // namespace

MCPServer::MCPServer(std::string name, const Json& spec, Limits limits)
    : name_(std::move(name)), limits_(limits) {
  if (const Json* c = member(spec, "command")) command_ = as_text(*c);
  if (const Json* a = member(spec, "args")) {
    if (a->is_array()) {
      for (const Json& e : *a) args_.push_back(as_text(e));
    } else if (a->is_string() && !a->get_ref<const std::string&>().empty()) {
      args_.push_back(a->get<std::string>());  // one argument written without the brackets
    }
  }
  if (const Json* e = member(spec, "env"); e && e->is_object()) {
    for (auto it = e->begin(); it != e->end(); ++it) env_.emplace_back(it.key(), as_text(it.value()));
  }
  if (const Json* u = member(spec, "url"); u && u->is_string()) url_ = text::trim(u->get_ref<const std::string&>());
  if (const Json* h = member(spec, "headers"); h && h->is_object()) {
    for (auto it = h->begin(); it != h->end(); ++it) headers_.emplace_back(it.key(), as_text(it.value()));
  }
  timeout_ = read_timeout(member(spec, "timeout"));
  // An entry that names a program stays a child process, as it always was.
  if (command_.empty() && !url_.empty()) {
    transport_ = detail::http_transport(name_, url_, headers_, timeout_, limits_);
  } else {
    url_.clear();
    transport_ = detail::stdio_transport(name_, command_, args_, env_, limits_);
  }
}

MCPServer::~MCPServer() { transport_->abandon(); }

const std::string& MCPServer::stderr_tail() const { return transport_->stderr_tail(); }

std::optional<int> MCPServer::pid() const { return transport_->pid(); }

asio::awaitable<void> MCPServer::start() {
  co_await transport_->open();
  Json init = {{"protocolVersion", PROTOCOL_VERSION},
               {"capabilities", {{"tools", Json::object()}}},
               {"clientInfo", {{"name", "orvantis-agent"}, {"version", "0.1.0"}}}};
  std::string params = dump_compact(init);
  Json answer = co_await request("initialize", std::move(params));
  // Whatever revision the server answers with is the one spoken from here on.
  const Json* v = member(answer, "protocolVersion");
  version_ = v && v->is_string() && !v->get_ref<const std::string&>().empty() ? v->get<std::string>() : PROTOCOL_VERSION;
  transport_->agreed(version_);
  co_await notify("notifications/initialized", Json::object());
  transport_->listen();
  tools_ = co_await list_tools();
  tools_changed_ = false;
}

asio::awaitable<void> MCPServer::stop() {
  if (!inflight_.is_null()) {
    Json params = {{"requestId", inflight_}, {"reason", "任务已停止"}};
    inflight_ = nullptr;
    try {
      co_await detail::within(detail::as_done(notify("notifications/cancelled", std::move(params))), CANCEL_NOTICE);
      asio::steady_timer grace(co_await asio::this_coro::executor, CANCEL_GRACE);
      co_await grace.async_wait(asio::use_awaitable);
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;  // the server is ended below either way
    }
  }
  co_await transport_->close();
}

}  // namespace orvantis::mcp
