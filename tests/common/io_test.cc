#include "common/io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/error.h"

namespace orvantis::io {
namespace {

// When the awaiting task is cancelled, relative to the function on the pool.
enum class CancelAt { NEVER, BEFORE, DURING, AFTER_FUNCTION };

struct Case {
  const char* name;
  CancelAt cancel;
  bool throws;
  bool want_ran;       // the function ran to its end
  const char* want;    // "value", "aborted" or "error"
};

TEST(RunBlocking, FunctionRunsToItsEndAndTheAwaitEndsAsCancellationSays) {
  const Case cases[] = {
      {"no cancel gives the value", CancelAt::NEVER, false, true, "value"},
      {"no cancel passes the function's exception", CancelAt::NEVER, true, true, "error"},
      {"cancelled before the await never starts the function", CancelAt::BEFORE, false, false, "aborted"},
      {"cancelled while it runs lets it finish, then aborts", CancelAt::DURING, false, true, "aborted"},
      {"cancelled while a throwing function runs aborts", CancelAt::DURING, true, true, "aborted"},
      {"cancelled after it returned, before the hand-back, aborts", CancelAt::AFTER_FUNCTION, false, true, "aborted"},
  };
  asio::thread_pool pool(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::cancellation_signal signal;
    std::atomic<bool> ran{false};
    std::thread::id loop_thread = std::this_thread::get_id();
    std::thread::id resumed_on;
    std::string got;
    std::string local_written;  // a local of the awaiting side that the function writes

    auto body = [&]() -> asio::awaitable<void> {
      // Once round the loop first: a spawned coroutine that never suspended is handed
      // back by a step of Asio's own that a cancellation also breaks, which is not what
      // this test is about.
      co_await asio::post(io, asio::use_awaitable);
      std::string mine;
      auto fn = [&]() -> int {
        if (c.cancel == CancelAt::DURING) {
          // The loop emits the cancellation while this still runs, then lets it go on.
          // (A promise rather than std::latch: the MinGW library's atomic wait, which
          // latch uses, can miss its wake-up and hang.)
          std::promise<void> emitted;
          asio::post(io, [&] {
            signal.emit(asio::cancellation_type::terminal);
            emitted.set_value();
          });
          emitted.get_future().wait();
        }
        mine = "written by the pool";
        if (c.cancel == CancelAt::AFTER_FUNCTION)
          asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
        ran = true;
        if (c.throws) throw std::runtime_error("boom");
        return 7;
      };
      if (c.cancel == CancelAt::BEFORE) signal.emit(asio::cancellation_type::terminal);
      try {
        int v = co_await run_blocking(pool, std::move(fn));
        got = v == 7 ? "value" : "wrong value";
      } catch (const std::runtime_error& e) {
        got = is_cancellation(e) ? "aborted" : (std::string(e.what()) == "boom" ? "error" : e.what());
      }
      resumed_on = std::this_thread::get_id();
      local_written = mine;
    };
    asio::co_spawn(io, body(), asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
    io.run();

    EXPECT_EQ(got, c.want);
    EXPECT_EQ(ran.load(), c.want_ran);
    EXPECT_EQ(resumed_on, loop_thread);
    // The awaiting side resumes only after the function is done with its locals.
    EXPECT_EQ(local_written, c.want_ran ? "written by the pool" : "");
  }
}

}  // namespace
}  // namespace orvantis::io
