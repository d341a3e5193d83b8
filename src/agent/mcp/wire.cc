// The conversation with a server, whichever way it is reached. A request is answered by
// the first message carrying its id; everything else the server sends is looked at and
// passed over: notifications we act on (a changed tool list, a call's progress) and
// everything else (log lines, requests of its own, late replies) dropped. The wait for
// each message starts afresh with every message, so a server that reports progress or
// chatters keeps a request alive while a silent one times out.
#include <set>
#include <stdexcept>

#include "agent/mcp/internal.h"
#include "agent/mcp/lines.h"
#include "agent/mcp/mcp.h"
#include "agent/mcp/transport.h"
#include "common/text.h"

namespace orvantis::mcp {

using detail::Incoming;
using detail::member;

namespace {

// A server that hands out cursors without end is not followed past this many pages.
constexpr int MAX_PAGES = 1000;

bool method_is(const Json& msg, std::string_view method) {
  const Json* m = member(msg, "method");
  return m && m->is_string() && m->get_ref<const std::string&>() == method;
}

// `s` as a JSON string. Names and tokens are nearly always plain printable ASCII, which
// needs no escaping; anything else goes through the serializer.
std::string json_string(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return dump_compact(Json(s));
  }
  return '"' + s + '"';
}

// A message as the compact line `dump_compact` would make of it, written straight out:
// a call builds no JSON tree of its request. `method` is one of our own names (plain
// ASCII); `params` is compact JSON text; `id` is left out when null.
std::string message_line(const Json& id, std::string_view method, std::string_view params) {
  std::string line;
  line.reserve(48 + method.size() + params.size());
  line += R"({"jsonrpc":"2.0",)";
  if (!id.is_null()) {
    line += R"("id":)";
    line += id.is_number_integer() ? std::to_string(id.get<long long>()) : dump_compact(id);
    line += ',';
  }
  line += R"("method":")";
  line += method;
  line += R"(","params":)";
  line += params;
  line += '}';
  return line;
}

}  // namespace

asio::awaitable<void> MCPServer::notify(std::string method, Json params) {
  std::string line = message_line(nullptr, method, dump_compact(params));
  co_await transport_->send(std::move(line), nullptr);
}

void MCPServer::note(const Json& msg, const Json& progress_token, const ProgressFn& on_progress) {
  if (member(msg, "id")) return;  // a request of the server's own, or a stray reply
  if (method_is(msg, "notifications/tools/list_changed")) {
    tools_changed_ = true;
  } else if (method_is(msg, "notifications/progress") && on_progress && !progress_token.is_null()) {
    const Json* params = member(msg, "params");
    const Json* token = params ? member(*params, "progressToken") : nullptr;
    if (token && *token == progress_token) on_progress(*params);
  }
}

asio::awaitable<Json> MCPServer::request(std::string method, std::string params, Json token, ProgressFn on_progress) {
  const Json id = ++id_;
  std::string line = message_line(id, method, params);
  co_await transport_->send(std::move(line), id);
  // A call stopped from outside stays marked, so that `stop` can tell the server.
  if (method == "tools/call") inflight_ = id;
  try {
    for (;;) {
      std::optional<Incoming> got = co_await transport_->receive(detail::seconds(timeout_));
      if (!got) throw MCPError(name_ + " 响应超时（" + method + "）");
      switch (got->kind) {
        case Incoming::NOISE:
          continue;
        case Incoming::FAILURE:
          if (!got->id.is_null() && got->id != id) continue;  // an earlier request's exchange
          [[fallthrough]];
        case Incoming::END:
          if (got->foreign) throw std::invalid_argument(got->text);
          throw MCPError(got->text);
        case Incoming::MESSAGE:
          if (std::optional<Json> result = detail::reply_for(std::move(got->message), id, name_)) {
            if (inflight_ == id) inflight_ = nullptr;
            co_return std::move(*result);
          }
          note(got->message, token, on_progress);
      }
    }
  } catch (const std::exception& e) {
    if (!is_cancellation(e) && inflight_ == id) inflight_ = nullptr;
    throw;
  }
}

asio::awaitable<std::vector<Json>> MCPServer::list_tools() {
  std::vector<Json> tools;
  std::set<std::string> cursors;
  Json params = Json::object();
  for (int page = 0; page < MAX_PAGES; ++page) {
    Json listed = co_await request("tools/list", dump_compact(params));
    const Json* got = member(listed, "tools");
    if (!detail::blank(got)) {
      if (!got->is_array()) throw std::invalid_argument(name_ + " 的 tools/list 回复里 tools 不是数组");
      for (const Json& t : *got) {
        if (!t.is_object()) throw std::invalid_argument(name_ + " 的 tools/list 回复里有不是对象的工具");
        tools.push_back(t);
      }
    }
    const Json* next = member(listed, "nextCursor");
    if (!next || !next->is_string() || next->get_ref<const std::string&>().empty()) break;
    if (!cursors.insert(next->get<std::string>()).second) break;  // a cursor seen before: no end
    params = Json{{"cursor", *next}};
  }
  co_return tools;
}

bool MCPServer::tools_changed() {
  // Notifications that came after the last reply are still waiting in the queue.
  while (std::optional<Incoming> got = transport_->poll()) {
    if (got->kind == Incoming::END) break;
    if (got->kind == Incoming::MESSAGE) note(got->message, nullptr, {});
  }
  return tools_changed_;
}

asio::awaitable<void> MCPServer::reload_tools() {
  tools_changed_ = false;
  tools_ = co_await list_tools();
}

asio::awaitable<std::string> MCPServer::call(std::string tool, Json arguments, ProgressFn on_progress) {
  // {"name":…,"arguments":…,"_meta":{"progressToken":"call-{id}"}}, the token naming the
  // request about to be made.
  std::string params = R"({"name":)" + json_string(tool) + R"(,"arguments":)" + dump_compact(arguments);
  Json token = nullptr;
  if (on_progress) {
    std::string t = "call-" + std::to_string(id_ + 1);
    params += R"(,"_meta":{"progressToken":")" + t + "\"}";
    token = std::move(t);
  }
  params += '}';
  Json result = co_await request("tools/call", std::move(params), std::move(token), std::move(on_progress));
  co_return detail::call_text(result);
}

}  // namespace orvantis::mcp
