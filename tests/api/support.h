// Test support for the control-plane client: the real orvantis-testcp started as a
// child process on a free port, temporary folders, and running a coroutine on a
// fresh event loop until it finishes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace orvantis::apitest {

namespace asio = boost::asio;

// A temporary folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// One orvantis-testcp process; killed and reaped by the destructor.
class TestCP {
 public:
  explicit TestCP(std::vector<std::string> args = {});
  // With these scripted turns (written to a file and passed as --script).
  static TestCP with_script(const Json& turns, std::vector<std::string> args = {});
  ~TestCP();
  TestCP(TestCP&& other) noexcept;
  TestCP(const TestCP&) = delete;

  const std::string& url() const { return url_; }
  int port() const { return port_; }
  const std::string& first_line() const { return first_line_; }

  // GET /_test/requests (with an optional query).
  Json requests(const std::string& query = "") const;
  // Registers an account and returns its token.
  std::string register_account(const std::string& email = "user@example.com",
                               const std::string& password = "password1") const;

 private:
  struct Unstarted {};
  explicit TestCP(Unstarted) {}
  void start(std::vector<std::string> args);
  int pid_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
  std::string url_, first_line_;
  std::optional<TempDir> dir_;
};

// Runs `make()` on a fresh io_context until it finishes; gives its result or
// rethrows its exception.
template <class Make>
auto on_loop(Make make) {
  using Awaitable = decltype(make());
  using T = typename Awaitable::value_type;
  asio::io_context ctx;
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ctx, make(), [&](std::exception_ptr e) { error = e; });
    ctx.run();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> out;
    asio::co_spawn(ctx, make(), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) out = std::move(v);
    });
    ctx.run();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
}

// The message of the ControlPlaneError `fn` throws, or "no error".
template <class Fn>
std::string error_of(Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// A port on 127.0.0.1 where nothing listens.
int closed_port();

// True under Wine. Its HTTP stack hands a chunk of a chunked reply over only once
// the next chunk's header has come, and takes a chunked reply cut short for a whole
// one: tests of events arriving one by one, or of a cut stream, cannot pass there.
bool under_wine();
inline constexpr const char* WINE_CHUNKS = "Wine's HTTP stack holds each chunk back until the next one begins";

// Sets (or, with null, removes) an environment variable of this process.
void set_env(const char* name, const char* value);

}  // namespace orvantis::apitest
