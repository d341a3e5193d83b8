// Leaving the event loop for blocking work. `run_blocking` runs a function on a thread
// pool (the shared worker pool unless one is given) and resumes the awaiting coroutine
// on its own executor with the function's result, or its exception.
//
// The function is handed to the pool as a plain asynchronous operation that takes no
// part in cancellation: nothing runs on the pool but the function and the hand-back of
// its outcome, so no cancellation can ever surface there. The awaiting coroutine
// resumes only once the function has returned, so the function may safely refer to the
// coroutine's locals.
//
// On cancel: a cancellation that arrives before the await starts ends it at once with
// operation_aborted and the function never runs; one that arrives while the function
// runs (or after it returned, before the coroutine resumed) lets the function run to
// its end, then the await ends with operation_aborted and the outcome is dropped.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvantis::io {

namespace asio = boost::asio;

asio::thread_pool& worker_pool();

namespace detail {

// What a function gives back, with void made a value.
template <class F>
using Outcome = std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate, std::invoke_result_t<F>>;

// The function's exception, or its value. Handed over as one value, so that the
// awaiting side decides which of it counts once it knows whether it was cancelled.
template <class F>
struct Ending {
  std::exception_ptr error;
  std::optional<Outcome<F>> value;
};

// Runs the function on the pool, then hands its outcome to the waiting handler through
// the handler's own executor. Function objects rather than lambdas: g++ 12 mishandles
// closures made inside co_await expressions (they were copied byte for byte, and their
// strings freed wrongly).
template <class F, class Handler>
struct PoolJob {
  F fn;
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;

  void operator()() {
    Ending<F> ending;
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
        fn();
        ending.value.emplace();
      } else {
        ending.value.emplace(fn());
      }
    } catch (...) {
      ending.error = std::current_exception();
    }
    // The hand-back is queued before the work is released, so the loop cannot run out
    // of work (and return) between the two.
    asio::dispatch(work.get_executor(), Deliver{std::move(handler), std::move(ending)});
    work.reset();
  }

  struct Deliver {
    Handler handler;
    Ending<F> ending;
    void operator()() { std::move(handler)(std::move(ending)); }
  };
};

struct StartOnPool {
  asio::thread_pool* pool;
  template <class Handler, class F>
  void operator()(Handler handler, F fn) const {
    // The handler's cancellation slot is left empty on purpose: see the header.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(*pool, PoolJob<F, Handler>{std::move(fn), std::move(handler), std::move(work)});
  }
};

template <class F>
auto start_on_pool(asio::thread_pool& pool, F fn) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Ending<F>)>(
      StartOnPool{&pool}, asio::use_awaitable, std::move(fn));
}

}  // namespace detail

template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(asio::thread_pool& pool, F fn) {
  static_assert(!std::is_reference_v<std::invoke_result_t<F>>, "the outcome crosses threads: return a value");
  detail::Ending<F> ending = co_await detail::start_on_pool(pool, std::move(fn));
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  if (ending.error) std::rethrow_exception(ending.error);
  if constexpr (!std::is_void_v<std::invoke_result_t<F>>) co_return std::move(*ending.value);
}

template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  return run_blocking(worker_pool(), std::move(fn));
}

}  // namespace orvantis::io
