// Lines typed at the terminal, for the answers to approval questions. A thread of its
// own reads standard input (a blocking read that nothing on the loop may wait in) and
// hands each line to the loop; the loop takes them one at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace orvantis::cli {

class Lines {
 public:
  // The reading starts with the first `next`.
  explicit Lines(boost::asio::any_io_executor ex);
  // The reader thread is left to its read; it hands nothing to a loop that has gone.
  ~Lines();
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  enum class End { LINE, CLOSED, TIMEOUT };
  struct Got {
    End end = End::LINE;
    std::string text;  // without the line break
  };
  // The next line, waiting up to `limit`; CLOSED at the end of input. On the loop.
  // On cancel: throws operation_aborted; a line that comes later waits for the next call.
  boost::asio::awaitable<Got> next(std::chrono::milliseconds limit);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  // The waiter's wake-up. Held here, not in what the reader thread shares, so that it
  // goes with this object, before its loop, however long the thread waits for input.
  std::unique_ptr<boost::asio::steady_timer> timer_;
  bool started_ = false;
};

// Reads one line from standard input on the calling thread (for the login's questions,
// before any loop runs); nullopt at the end of input.
std::optional<std::string> read_line();

}  // namespace orvantis::cli
