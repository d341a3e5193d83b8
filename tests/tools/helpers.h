// Test helpers for the local tools: a temporary folder that is removed afterwards,
// small file writers, and a runner that drives one coroutine on its own io_context.
#pragma once

#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/fs.h"
#include "platform/platform.h"
#include "support.h"

namespace orvantis::tools::testing {

namespace stdfs = std::filesystem;
namespace asio = boost::asio;

class TempDir {
 public:
  TempDir() {
    path_ = stdfs::canonical(fs::make_temporary_folder(stdfs::temp_directory_path(), "orvantis-tools-"));
  }
  ~TempDir() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }
  stdfs::path operator/(const stdfs::path& p) const { return path_ / p; }

 private:
  stdfs::path path_;
};

inline void write(const stdfs::path& p, const std::string& content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the coroutine to its end and gives its value, or rethrows its failure.
template <class T>
T run_sync(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> value;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) value = std::move(v);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name), old_(platform::get_env(name)) {
    platform::set_env(name, value);
  }
  ~ScopedEnv() { platform::set_env(name_, old_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Whether a process still runs, from the shared test support.
using orvantis::testing::alive;
using orvantis::testing::end_process;
using orvantis::testing::ends;

}  // namespace orvantis::tools::testing
