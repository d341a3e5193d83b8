// Helpers private to the MCP client.
//
// `within` races an operation against a time limit. The `||` of Asio's awaitable
// operators waits for the first *success*, so an operation that fails early would leave
// the race waiting for the timer; here the operation's outcome, failure included, ends the
// race at once. The operation is cancelled when the limit passes first. Cancellation from
// outside reaches both and is rethrown.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>

#include "common/json.h"

namespace orvantis::mcp::detail {

namespace asio = boost::asio;

template <class T>
struct Captured {
  std::optional<T> value;
  std::exception_ptr error;
};

template <class T>
asio::awaitable<Captured<T>> capture(asio::awaitable<T> op) {
  Captured<T> c;
  try {
    c.value.emplace(co_await std::move(op));
  } catch (...) {
    c.error = std::current_exception();  // rethrown by `within`, never dropped
  }
  co_return c;
}

// The operation's value, or nullopt when `limit` passed first.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (capture(std::move(op)) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return std::nullopt;
  Captured<T>& c = std::get<0>(r);
  if (c.error) std::rethrow_exception(c.error);
  co_return std::move(c.value);
}

// `op` wrapped so that `within` can take an awaitable<void>.
inline asio::awaitable<bool> as_done(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}

// A duration from a number of seconds, clamped to what a timer can hold.
inline std::chrono::steady_clock::duration seconds(double s) {
  if (!(s > 0)) return std::chrono::steady_clock::duration::zero();
  if (s > 1e7) s = 1e7;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// "Absent, null or empty" the way a loosely typed file is read: null, false, 0, "", [], {}.
inline bool blank(const Json* v) {
  if (!v || v->is_null()) return true;
  if (v->is_boolean()) return !v->get<bool>();
  if (v->is_number()) return v->get<double>() == 0;
  if (v->is_string() || v->is_array() || v->is_object()) return v->empty() || (v->is_string() && v->get_ref<const std::string&>().empty());
  return false;
}

inline const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace orvantis::mcp::detail
