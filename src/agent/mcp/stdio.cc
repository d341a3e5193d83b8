// A server started as a child process, spoken to over its standard input and output,
// one JSON object per line. Two readers run beside the conversation as detached
// coroutines on the loop: one takes standard output apart into messages for the inbox,
// the other keeps the last 1500 characters of standard error for the disconnect text.
// Both share the process and the buffers with the transport through a State, since
// they may still be unwinding from their cancellation after the transport is gone.
//
// Servers print banners and log lines on standard output: such lines reach the inbox as
// NOISE, which keeps a waiting request alive without being a message.
#include <signal.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <system_error>

#include "agent/mcp/inbox.h"
#include "agent/mcp/internal.h"
#include "agent/mcp/lines.h"
#include "agent/mcp/transport.h"
#include "common/process.h"
#include "common/text.h"

namespace orvantis::mcp::detail {
namespace {

constexpr std::size_t TAIL_CHARS = 1500;
// A stderr line longer than this is taken in pieces rather than held whole.
constexpr std::size_t STDERR_PIECE = 64 * 1024;
// After the server's output ends, how long its last words on stderr may take to arrive.
constexpr std::chrono::seconds DRAIN_GRACE{1};

struct State {
  std::string name;
  std::optional<process::Child> proc;
  std::string tail;
  Inbox inbox;
  asio::cancellation_signal drain_cancel, pump_cancel;
  bool drain_running = false, pump_running = false;
  std::optional<asio::steady_timer> drain_done;  // cancelled when the stderr reader ends
};

void keep_tail(std::string& tail, std::string_view bytes) {
  tail += text::decode_lossy(bytes);
  if (text::char_count(tail) > TAIL_CHARS) tail = text::last_chars(tail, TAIL_CHARS);
}

// `_drain`: the server's standard error, line by line, into the tail. Ends silently at
// the end of the stream, on a read failure or on cancellation.
asio::awaitable<void> _drain(std::shared_ptr<State> st) {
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
    // Cancelled by `close` or the destructor: the tail keeps what it has.
  }
  st->drain_running = false;
  if (st->drain_done) st->drain_done->cancel();
}

// Waits until the stderr reader has taken everything, so that a disconnect message shows
// what the server said on its way out.
asio::awaitable<bool> drain_finished(std::shared_ptr<State> st) {
  if (!st->drain_running || !st->drain_done) co_return true;
  co_await st->drain_done->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return true;
}

std::string disconnect_text(const State& st) {
  std::string tail = text::first_chars(text::trim(st.tail), 200);
  return st.name + " 断开了：" + (tail.empty() ? "无错误输出" : tail);
}

// One line of standard output into the inbox.
void deliver(State& st, std::string_view line) {
  // What parses is valid UTF-8 throughout (the parser checks every string, and any other
  // byte above ASCII is no JSON): only a line that fails is looked at again.
  std::optional<Json> msg = parse_json(line);
  if (!msg && !text::is_valid_utf8(line)) msg = parse_json(text::decode_lossy(line));
  if (!msg) {
    st.inbox.push({Incoming::NOISE});
  } else if (!msg->is_object()) {
    st.inbox.push({Incoming::FAILURE, {}, nullptr, st.name + " 发来的消息不是 JSON 对象", true});
  } else {
    st.inbox.push({Incoming::MESSAGE, std::move(*msg)});
  }
}

// Standard output into the inbox, line by line, until it ends. Each read is taken apart
// at once: a long line is never held whole but cut as it comes (LongLine), so neither
// its size nor its parsing holds up the loop.
asio::awaitable<void> pump(std::shared_ptr<State> st, std::size_t max) {
  try {
    LongLine line;
    bool skipping = false;  // the rest of a line that passed `max` is dropped
    for (;;) {
      std::string chunk = co_await st->proc->read_out();
      if (chunk.empty()) break;
      std::string_view rest = chunk;
      while (!rest.empty()) {
        std::size_t lf = rest.find('\n');
        std::string_view piece = rest.substr(0, lf);
        if (!skipping && line.empty() && lf != std::string_view::npos && piece.size() <= std::min(max, LongLine::HELD)) {
          deliver(*st, piece);  // a whole line in this read, short enough to be taken as it is
          rest.remove_prefix(lf + 1);
          continue;
        }
        if (!skipping) {
          line.add(piece);
          if (line.seen() > max) {
            line.clear();
            skipping = true;
            st->inbox.push({Incoming::FAILURE, {}, nullptr, st->name + " 的回复太长（超过 " + std::to_string(max) + " 字节）"});
          }
        }
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
        if (skipping) skipping = false;
        else deliver(*st, line.take());
      }
    }
    if (!skipping && !line.empty()) deliver(*st, line.take());
    co_await within(drain_finished(st), DRAIN_GRACE);
    st->inbox.push({Incoming::END, {}, nullptr, disconnect_text(*st)});
  } catch (const std::exception& e) {
    if (!is_cancellation(e)) st->inbox.push({Incoming::END, {}, nullptr, describe(e), true});
  }
  st->pump_running = false;
}

class Stdio final : public Transport {
 public:
  Stdio(std::string name, std::string command, std::vector<std::string> args,
        std::vector<std::pair<std::string, std::string>> env, Limits limits)
      : command_(std::move(command)), args_(std::move(args)), env_(std::move(env)), limits_(limits),
        st_(std::make_shared<State>()) {
    st_->name = std::move(name);
  }
  ~Stdio() override { abandon(); }

  asio::awaitable<void> open() override {
    if (command_.empty()) throw MCPError(st_->name + " 没有配置 command");
    process::Spec spec;
    spec.argv.push_back(command_);
    spec.argv.insert(spec.argv.end(), args_.begin(), args_.end());
    spec.env = env_;
    spec.stdin_pipe = true;
    auto ex = co_await asio::this_coro::executor;
    try {
      st_->proc.emplace(process::Child::start(ex, spec));
    } catch (const std::system_error& e) {
      if (e.code().value() == ENOENT) throw MCPError("找不到命令：" + command_);
      if (e.code().value() == EACCES) throw MCPError("没有执行权限：" + command_);
      throw;
    }
    st_->drain_running = true;
    st_->drain_done.emplace(ex, asio::steady_timer::time_point::max());
    asio::co_spawn(ex, _drain(st_), asio::bind_cancellation_slot(st_->drain_cancel.slot(), asio::detached));
    st_->pump_running = true;
    asio::co_spawn(ex, pump(st_, limits_.max_line), asio::bind_cancellation_slot(st_->pump_cancel.slot(), asio::detached));
  }

  asio::awaitable<void> send(std::string line, Json id) override {
    (void)id;
    if (!st_->proc || st_->proc->exited()) throw MCPError(st_->name + " 已经退出");
    line += '\n';
    try {
      co_await st_->proc->write_in(std::move(line));
    } catch (const boost::system::system_error& e) {
      // Nobody reads the other end of the pipe any more: the server is gone.
      if (e.code() == asio::error::broken_pipe) throw MCPError(st_->name + " 已经退出");
      throw;
    }
  }

  asio::awaitable<std::optional<Incoming>> receive(std::chrono::steady_clock::duration limit) override {
    return st_->inbox.take(limit);
  }
  std::optional<Incoming> poll() override { return st_->inbox.poll(); }

  asio::awaitable<void> close() override {
    stop_readers();
    if (!st_->proc || st_->proc->exited()) co_return;
    process::Child& proc = *st_->proc;
    proc.signal(SIGTERM);
    std::optional<int> ended = co_await within(proc.wait(), limits_.stop);
    if (!ended) {
      proc.kill();
      co_return;
    }
    // The server is gone; whatever it started in its group goes with it (a launcher such
    // as npx may exit on the terminate signal before the real server does).
    proc.kill();
  }

  void abandon() override {
    stop_readers();
    if (st_->proc && !st_->proc->exited()) st_->proc->kill();
  }

  std::optional<int> pid() const override {
    if (!st_->proc) return std::nullopt;
    return st_->proc->pid();
  }
  const std::string& stderr_tail() const override { return st_->tail; }

 private:
  void stop_readers() {
    st_->inbox.idle();
    if (st_->drain_running) st_->drain_cancel.emit(asio::cancellation_type::terminal);
    if (st_->pump_running) st_->pump_cancel.emit(asio::cancellation_type::terminal);
  }

  std::string command_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
  Limits limits_;
  std::shared_ptr<State> st_;
};

}  // namespace

std::unique_ptr<Transport> stdio_transport(const std::string& name, const std::string& command,
                                           const std::vector<std::string>& args,
                                           const std::vector<std::pair<std::string, std::string>>& env,
                                           const Limits& limits) {
  return std::make_unique<Stdio>(name, command, args, env, limits);
}

}  // namespace orvantis::mcp::detail
