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
#include "agent/mcp/mcp.h"
#include "agent/mcp/state.h"
#include "common/text.h"

namespace orvantis::mcp {

using detail::member;

namespace {

constexpr std::size_t CALL_TEXT_CHARS = 24000;
constexpr std::size_t CALL_JSON_CHARS = 4000;
// After the server's output ends, how long its last words on stderr may take to arrive.
constexpr std::chrono::seconds DRAIN_GRACE{1};

// One line of standard output without its LF; nullopt at the end of the stream (a last
// line without LF is still a line). A line longer than `max` bytes fails, and the rest of
// it is dropped when the next line is read.
asio::awaitable<std::optional<std::string>> read_line(MCPServer::State& st, const std::string& name,
                                                      std::size_t max) {
  for (;;) {
    std::size_t lf = st.out.find('\n', st.scanned);
    if (lf != std::string::npos) {
      std::string line = st.out.substr(0, lf);
      st.out.erase(0, lf + 1);
      st.scanned = 0;
      if (!st.skip_line) co_return line;
      st.skip_line = false;  // that was the end of the over-long line
      continue;
    }
    if (st.skip_line) {
      st.out.clear();
    } else if (st.out.size() > max) {
      st.out.clear();
      st.skip_line = true;
      throw MCPError(name + " 的回复太长（超过 " + std::to_string(max) + " 字节）");
    }
    st.scanned = st.out.size();
    std::string chunk = co_await st.proc->read_out();
    if (chunk.empty()) {
      if (st.out.empty()) co_return std::nullopt;
      std::string last = std::move(st.out);
      st.out.clear();
      st.scanned = 0;
      co_return last;
    }
    st.out += chunk;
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
    std::optional<Json> msg =
        parse_json(text::is_valid_utf8(*line) ? *line : text::decode_lossy(*line));
    if (!msg) continue;
    if (!msg->is_object()) throw std::invalid_argument(name_ + " 发来的消息不是 JSON 对象");
    const Json* got_id = member(*msg, "id");
    if (!got_id || *got_id != id) continue;
    if (const Json* err = member(*msg, "error"); err && !err->is_null()) {
      if (!err->is_object()) throw std::invalid_argument(name_ + " 的错误回复不是 JSON 对象");
      const Json* message = member(*err, "message");
      throw MCPError(name_ + ": " + (message ? as_text(*message) : dump_line(*err)));
    }
    const Json* result = member(*msg, "result");
    if (detail::blank(result)) co_return Json::object();
    if (!result->is_object()) throw std::invalid_argument(name_ + " 的回复 result 不是 JSON 对象");
    co_return std::move((*msg)["result"]);
  }
}

asio::awaitable<std::string> MCPServer::call(std::string tool, Json arguments) {
  Json params = {{"name", tool}, {"arguments", std::move(arguments)}};
  Json result = co_await request("tools/call", std::move(params));
  std::vector<std::string> pieces;
  const Json* content = member(result, "content");
  if (content && content->is_array()) {
    for (const Json& c : *content) {
      if (c.is_string()) {
        pieces.push_back(c.get<std::string>());
      } else if (c.is_object()) {
        const Json* type = member(c, "type");
        if (type && type->is_string() && type->get_ref<const std::string&>() == "text") {
          const Json* t = member(c, "text");
          pieces.push_back(t ? as_text(*t) : "");
        } else {
          pieces.push_back("[" + (type && !type->is_null() ? as_text(*type) : std::string("非文本内容")) + "]");
        }
      }
    }
  }
  if (pieces.empty()) co_return text::first_chars(dump_line(result), CALL_JSON_CHARS);
  std::string joined;
  for (const std::string& p : pieces) {
    if (&p != &pieces.front()) joined += '\n';
    joined += p;
  }
  co_return text::first_chars(joined, CALL_TEXT_CHARS);
}

}  // namespace orvantis::mcp
