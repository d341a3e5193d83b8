// Small helpers for the skill tests: a private temporary folder, file writing, and
// running a program to its end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/process.h"

namespace orvantis::skills::testing {

namespace stdfs = std::filesystem;

struct TempDir {
  stdfs::path path;
  TempDir() {
    std::string tmpl = (stdfs::temp_directory_path() / "orvantis-skills-XXXXXX").string();
    // mkdtemp overwrites the X's in place with the name it chose, so it needs the string's own
    // writable buffer.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
  stdfs::path operator/(const std::string& p) const { return path / p; }
};

inline void write_file(const stdfs::path& p, const std::string& content) {
  stdfs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the caller goes on.
  std::ofstream(p, std::ios::binary) << content;
}

inline process::Outcome run_program(std::vector<std::string> argv, const stdfs::path& cwd = {}) {
  process::Spec spec;
  spec.argv = std::move(argv);
  spec.cwd = cwd;
  boost::asio::io_context ctx;
  // co_spawn only queues the coroutine. run() drives it until the context has no work left, and
  // get() then returns the outcome or rethrows what the coroutine threw.
  auto f = boost::asio::co_spawn(ctx, process::run(spec, std::chrono::seconds(60)), boost::asio::use_future);
  ctx.run();
  process::Outcome o = f.get();
  // On failure the message reads argv[1], so callers pass at least one argument after the program.
  EXPECT_EQ(o.exit_code, 0) << spec.argv[0] << " " << spec.argv[1] << ": " << o.err;
  return o;
}

}  // namespace orvantis::skills::testing
