// The conversation with a server: one JSON object per line in each direction. A request
// is answered by the first message carrying its id; everything else on the server's
// output is passed over. Servers print banners and log lines on standard output, send
// notifications and requests of their own between our request and its reply, and answer
// late: non-JSON lines are skipped and messages with another id are dropped. The wait
// for each line starts afresh with every line, so a chatty server keeps a request alive
// while a silent one times out.
#include <boost/asio/as_tuple.hpp>
#include <stdexcept>

#include "agent/mcp/internal.h"
#include "agent/mcp/lines.h"
#include "agent/mcp/mcp.h"
#include "agent/mcp/state.h"
#include "common/text.h"

namespace orvantis::mcp {


namespace {

// After the server's output ends, how long its last words on stderr may take to arrive.
constexpr std::chrono::seconds DRAIN_GRACE{1};

// One line of standard output without its LF; nullopt at the end of the stream (a last
// line without LF is still a line). A line longer than `max` bytes fails, and the rest of
// it is dropped when the next line is read.
asio::awaitable<std::optional<std::string>> read_line(MCPServer::State& st, const std::string& name,
                                                      std::size_t max) {
  std::string line;
  for (;;) {
    switch (st.lines.take(max, line)) {
      case detail::LineBuffer::Step::line:
        co_return line;
      case detail::LineBuffer::Step::too_long:
        throw MCPError(name + " 的回复太长（超过 " + std::to_string(max) + " 字节）");
      case detail::LineBuffer::Step::more:
        break;
    }
    std::string chunk = co_await st.proc->read_out();
    if (chunk.empty()) co_return st.lines.rest();
    st.lines.add(chunk);
  }
}

// Waits until the stderr reader has taken everything, so that a disconnect message shows
// what the server said on its way out. Bounded: a process it left behind may hold the
// pipe open.
asio::awaitable<void> drain_finished(MCPServer::State& st) {
  if (!st.drain_running || !st.drain_done) co_return;
  co_await st.drain_done->async_wait(asio::as_tuple(asio::use_awaitable));
  // The timer is cancelled by the reader at its end; anything else was a cancellation.
  if (st.drain_running) throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

std::string MCPServer::disconnect_text() const {
  std::string tail = text::first_chars(text::trim(state_->tail), 200);
  return name_ + " 断开了：" + (tail.empty() ? "无错误输出" : tail);
}

asio::awaitable<void> MCPServer::write(Json message) {
  if (!state_->proc || state_->proc->exited()) throw MCPError(name_ + " 已经退出");
  try {
    co_await state_->proc->write_in(dump_compact(message) + "\n");
  } catch (const boost::system::system_error& e) {
    // Nobody reads the other end of the pipe any more: the server is gone.
    if (e.code() == asio::error::broken_pipe) throw MCPError(name_ + " 已经退出");
    throw;
  }
}

asio::awaitable<void> MCPServer::notify(std::string method, Json params) {
  // Built before the await: g++ 12 miscompiles braced lists of literals inside co_await.
  Json message = {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  co_await write(std::move(message));
}

asio::awaitable<std::optional<std::string>> MCPServer::next_line(std::string method) {
  std::optional<std::optional<std::string>> got =
      co_await detail::within(read_line(*state_, name_, limits_.max_line), detail::seconds(timeout_));
  if (!got) throw MCPError(name_ + " 响应超时（" + method + "）");
  co_return std::move(*got);
}

asio::awaitable<Json> MCPServer::request(std::string method, Json params) {
  const Json id = ++id_;
  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  co_await write(std::move(message));
  for (;;) {
    std::optional<std::string> line = co_await next_line(method);
    if (!line) {
      co_await detail::within(detail::as_done(drain_finished(*state_)), DRAIN_GRACE);
      throw MCPError(disconnect_text());
    }
    if (std::optional<Json> result = detail::reply_for(*line, id, name_)) co_return std::move(*result);
  }
}

asio::awaitable<std::string> MCPServer::call(std::string tool, Json arguments) {
  Json params = {{"name", tool}, {"arguments", std::move(arguments)}};
  Json result = co_await request("tools/call", std::move(params));
  co_return detail::call_text(result);
}

}  // namespace orvantis::mcp
