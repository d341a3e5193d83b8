#include "cli/lines.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

namespace orvantis::cli {

namespace asio = boost::asio;

struct Lines::Shared {
  explicit Shared(asio::any_io_executor e) : ex(std::move(e)) {}
  asio::any_io_executor ex;
  std::mutex lock;  // guards the members below
  asio::steady_timer* timer = nullptr;  // the Lines' wake-up while it is there
  std::deque<std::optional<std::string>> lines;  // nullopt: end of input
};

Lines::Lines(asio::any_io_executor ex)
    : shared_(std::make_shared<Shared>(ex)), timer_(std::make_unique<asio::steady_timer>(ex)) {
  shared_->timer = timer_.get();
}

Lines::~Lines() {
  std::lock_guard g(shared_->lock);
  shared_->timer = nullptr;
}

std::optional<std::string> read_line() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

asio::awaitable<Lines::Got> Lines::next(std::chrono::milliseconds limit) {
  if (!started_) {
    started_ = true;
    std::thread([s = shared_] {
      for (;;) {
        std::optional<std::string> line = read_line();
        std::lock_guard g(s->lock);
        if (!s->timer) return;  // nobody asks any more; the loop may be gone
        s->lines.push_back(line);
        // The wake-up is the loop's to give: the timer is touched only there.
        asio::post(s->ex, [s] {
          std::lock_guard g(s->lock);
          if (s->timer) s->timer->cancel();
        });
        if (!line) return;
      }
    }).detach();
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard g(shared_->lock);
      if (!shared_->lines.empty()) {
        std::optional<std::string> line = std::move(shared_->lines.front());
        // The end of input stays, for every later question.
        if (line) shared_->lines.pop_front();
        co_return line ? Got{End::LINE, std::move(*line)} : Got{End::CLOSED, ""};
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return Got{End::TIMEOUT, ""};
    timer_->expires_at(deadline);
    auto [ec] = co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    // A wake-up or the deadline, unless the task was stopped.
    if (ec == asio::error::operation_aborted) {
      asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
    }
  }
}

}  // namespace orvantis::cli
