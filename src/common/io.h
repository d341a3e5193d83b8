// Leaving the event loop for blocking work. `run_blocking` runs a function on the
// shared worker pool and resumes the awaiting coroutine on its own executor with the
// function's result (or its exception). Cancelling the await does not stop the
// function; its result is then dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace orvantis::io {

namespace asio = boost::asio;

asio::thread_pool& worker_pool();

template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using T = std::invoke_result_t<F>;
  // Named, not a temporary of the co_await expression: g++ 12 mishandles closures
  // built there (they were copied byte for byte, and their strings freed wrongly).
  auto job = [fn = std::move(fn)]() mutable -> asio::awaitable<T> { co_return fn(); };
  co_return co_await asio::co_spawn(worker_pool(), std::move(job), asio::use_awaitable);
}

}  // namespace orvantis::io
