// The queue of a connection's incoming items, on the loop. Producers push (the stdio
// reader directly, the HTTP exchange threads through a post to the loop); the one
// consumer takes an item, waiting at most a given time. An END item stays at the head
// once it arrived: the server is gone for every later request too.
//
// A wait costs no system call. Two timers stay with the inbox: the bell, which never
// expires by itself and is cancelled by a push to wake the consumer, and the watch,
// which enforces the time limit. Arming the earliest timer of the loop makes the loop
// reset its kernel timer, and a fresh timer per wait is the earliest one every time; so
// the watch is armed once and kept, firing at the limit of a wait that began around
// then: when the wait it fires for is still running, it ends it if its limit has
// passed or is set again to that limit. While the watch is armed the bell is not the
// earliest timer. An armed watch holds the loop; `idle` lets go of it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <memory>
#include <optional>

#include "agent/mcp/transport.h"

namespace orvantis::mcp::detail {

class Inbox {
 public:
  using Clock = std::chrono::steady_clock;

  Inbox() = default;
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;
  ~Inbox() { alive_.reset(); }  // the timers cancel their waits as they go

  void push(Incoming item) {
    if (ended_) return;
    if (item.kind == Incoming::END) ended_ = true;
    items_.push_back(std::move(item));
    if (waiting_) bell_->cancel();
  }

  std::optional<Incoming> poll() {
    if (items_.empty()) return std::nullopt;
    if (items_.front().kind == Incoming::END) return items_.front();
    std::optional<Incoming> i(std::move(items_.front()));
    items_.pop_front();
    return i;
  }

  // The next item, or nullopt when `limit` passed first. On cancel: throws
  // system_error(operation_aborted).
  asio::awaitable<std::optional<Incoming>> take(Clock::duration limit) {
    if (std::optional<Incoming> i = poll()) co_return i;
    if (!bell_) {
      auto ex = co_await asio::this_coro::executor;
      bell_.emplace(ex, Clock::time_point::max());
      watch_.emplace(ex);
    }
    deadline_ = Clock::now() + limit;
    if (!watch_armed_ || watch_->expiry() > deadline_) arm(deadline_);
    waiting_ = true;
    timed_out_ = false;
    auto [ec] = co_await bell_->async_wait(asio::as_tuple(asio::use_awaitable));
    waiting_ = false;
    if (std::optional<Incoming> i = poll()) co_return i;
    if (timed_out_) co_return std::nullopt;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return std::nullopt;
  }

  // Lets go of the loop when nothing waits: the connection is ending.
  void idle() {
    if (!waiting_ && watch_armed_) {
      watch_->cancel();
      watch_armed_ = false;
      ++armings_;
    }
  }

 private:
  void arm(Clock::time_point at) {
    watch_->expires_at(at);  // a wait already armed ends as aborted
    watch_armed_ = true;
    // Only the handler of the latest arming acts, and only while the inbox lives.
    watch_->async_wait([this, alive = std::weak_ptr<int>(alive_), armed = ++armings_](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted || alive.expired() || armed != armings_) return;
      watch_armed_ = false;
      if (!waiting_) return;
      if (Clock::now() >= deadline_) {
        timed_out_ = true;
        bell_->cancel();
      } else {
        arm(deadline_);
      }
    });
  }

  std::deque<Incoming> items_;
  bool ended_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // watched by the watch's handler
  std::optional<asio::steady_timer> bell_, watch_;
  bool watch_armed_ = false;
  unsigned long armings_ = 0;
  bool waiting_ = false;     // a take is suspended on the bell
  bool timed_out_ = false;   // the watch ended that take
  Clock::time_point deadline_{};
};

}  // namespace orvantis::mcp::detail
