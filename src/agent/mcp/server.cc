// One MCP connection's life: reading its entry, starting the child with the stderr
// reader beside it, the handshake, and the stop. The conversation itself (requests,
// reply lines, the call text) is in wire.cc.
//
// The process, the buffers and the stderr tail live in a State shared with the stderr
// reader, a detached coroutine on the same loop: the reader may still be unwinding from
// its cancellation after the MCPServer is gone.
#include <signal.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "agent/mcp/internal.h"
#include "agent/mcp/mcp.h"
#include "agent/mcp/state.h"
#include "common/text.h"

namespace orvantis::mcp {

using detail::member;

namespace {

constexpr std::size_t TAIL_CHARS = 1500;
// A stderr line longer than this is taken in pieces rather than held whole.
constexpr std::size_t STDERR_PIECE = 64 * 1024;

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

void keep_tail(std::string& tail, std::string_view bytes) {
  tail += text::decode_lossy(bytes);
  if (text::char_count(tail) > TAIL_CHARS) tail = text::last_chars(tail, TAIL_CHARS);
}

// `_drain`: the server's standard error, line by line, into the tail. Ends silently at
// the end of the stream, on a read failure or on cancellation.
asio::awaitable<void> _drain(std::shared_ptr<MCPServer::State> st) {
  std::string pending;
  try {
    for (;;) {
      std::string chunk = co_await st->proc->read_err();
      if (chunk.empty()) break;
      pending += chunk;
      std::size_t done = 0;
      for (std::size_t lf; (lf = pending.find('\n', done)) != std::string::npos; done = lf + 1) {
        keep_tail(st->tail, std::string_view(pending).substr(done, lf + 1 - done));
      }
      pending.erase(0, done);
      if (pending.size() > STDERR_PIECE) {
        keep_tail(st->tail, pending);
        pending.clear();
      }
    }
    if (!pending.empty()) keep_tail(st->tail, pending);
  } catch (const std::exception&) {
    // Cancelled by `stop` or the destructor: the tail keeps what it has.
  }
  st->drain_running = false;
  if (st->drain_done) st->drain_done->cancel();
}

}  // namespace

MCPServer::MCPServer(std::string name, const Json& spec, Limits limits)
    : name_(std::move(name)), limits_(limits), state_(std::make_shared<State>()) {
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
  timeout_ = read_timeout(member(spec, "timeout"));
}

MCPServer::~MCPServer() {
  if (state_->drain_running) state_->drain_cancel.emit(asio::cancellation_type::terminal);
  if (state_->proc && !state_->proc->exited()) state_->proc->kill();
}

const std::string& MCPServer::stderr_tail() const { return state_->tail; }

std::optional<int> MCPServer::pid() const {
  if (!state_->proc) return std::nullopt;
  return state_->proc->pid();
}

asio::awaitable<void> MCPServer::start() {
  if (command_.empty()) throw MCPError(name_ + " 没有配置 command");
  process::Spec spec;
  spec.argv.push_back(command_);
  spec.argv.insert(spec.argv.end(), args_.begin(), args_.end());
  spec.env = env_;
  spec.stdin_pipe = true;
  auto ex = co_await asio::this_coro::executor;
  try {
    state_->proc.emplace(process::Child::start(ex, spec));
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) throw MCPError("找不到命令：" + command_);
    if (e.code().value() == EACCES) throw MCPError("没有执行权限：" + command_);
    throw;
  }
  state_->drain_running = true;
  state_->drain_done.emplace(ex, asio::steady_timer::time_point::max());
  asio::co_spawn(ex, _drain(state_), asio::bind_cancellation_slot(state_->drain_cancel.slot(), asio::detached));

  Json init = {{"protocolVersion", PROTOCOL_VERSION},
               {"capabilities", {{"tools", Json::object()}}},
               {"clientInfo", {{"name", "orvantis-agent"}, {"version", "0.1.0"}}}};
  co_await request("initialize", std::move(init));
  co_await notify("notifications/initialized", Json::object());
  Json listed = co_await request("tools/list", Json::object());
  const Json* tools = member(listed, "tools");
  if (detail::blank(tools)) co_return;
  if (!tools->is_array()) throw std::invalid_argument(name_ + " 的 tools/list 回复里 tools 不是数组");
  for (const Json& t : *tools) {
    if (!t.is_object()) throw std::invalid_argument(name_ + " 的 tools/list 回复里有不是对象的工具");
    tools_.push_back(t);
  }
}

asio::awaitable<void> MCPServer::stop() {
  if (state_->drain_running) state_->drain_cancel.emit(asio::cancellation_type::terminal);
  if (!state_->proc || state_->proc->exited()) co_return;
  process::Child& proc = *state_->proc;
  proc.signal(SIGTERM);
  std::optional<int> ended = co_await detail::within(proc.wait(), limits_.stop);
  if (!ended) {
    proc.kill();
    co_return;
  }
  // The server is gone; whatever it started in its group goes with it (a launcher such as
  // npx may exit on the terminate signal before the real server does).
  proc.signal(SIGKILL);
}

}  // namespace orvantis::mcp
