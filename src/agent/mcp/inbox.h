// The queue of a connection's incoming items, on the loop. Producers push (the stdio
// reader directly, the HTTP exchange threads through a post to the loop); the one
// consumer takes an item, waiting at most a given time. An END item stays at the head
// once it arrived: the server is gone for every later request too.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <optional>

#include "agent/mcp/transport.h"

namespace orvantis::mcp::detail {

class Inbox {
 public:
  void push(Incoming item) {
    if (ended_) return;
    if (item.kind == Incoming::END) ended_ = true;
    items_.push_back(std::move(item));
    if (bell_) bell_->cancel();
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
  asio::awaitable<std::optional<Incoming>> take(std::chrono::steady_clock::duration limit) {
    if (std::optional<Incoming> i = poll()) co_return i;
    asio::steady_timer& bell = bell_.emplace(co_await asio::this_coro::executor, limit);
    auto [ec] = co_await bell.async_wait(asio::as_tuple(asio::use_awaitable));
    bell_.reset();
    if (std::optional<Incoming> i = poll()) co_return i;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return std::nullopt;
  }

 private:
  std::deque<Incoming> items_;
  std::optional<asio::steady_timer> bell_;
  bool ended_ = false;
};

}  // namespace orvantis::mcp::detail
