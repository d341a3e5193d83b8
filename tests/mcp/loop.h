// Shared pieces of the MCP tests: an event loop that runs one coroutine to its end,
// and the fake server's entry.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/mcp/mcp.h"
#include "common/fs.h"
#include "platform/platform.h"
#include "support.h"

namespace orvantis::mcp::testing {

namespace asio = boost::asio;

inline const std::string FAKE = ORVANTIS_SOURCE_DIR "/testkit/mcp/fake_server.mjs";

inline std::string node() {
  static const std::string path = fs::which("node").string();
  return path;
}

// The mcp.json entry of the fake server with the given flags.
inline Json fake(const std::vector<std::string>& flags = {}, double timeout = 20) {
  Json args = Json::array({FAKE});
  for (const std::string& f : flags) args.push_back(f);
  return Json{{"command", node()}, {"args", args}, {"timeout", timeout}};
}

using orvantis::testing::alive;
using orvantis::testing::ends;

// A file with the given content and mode, removed at the end.
struct TempFile {
  orvantis::testing::TempDir dir;
  std::string path = fs::utf8(dir.path() / "file");
  TempFile(const std::string& content, unsigned mode) {
    std::ofstream(fs::u8path(path), std::ios::binary) << content;
    std::filesystem::permissions(fs::u8path(path), static_cast<std::filesystem::perms>(mode));
  }
};

class Loop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
  }
  // The servers of these tests are node programs: under Wine a Windows program finds
  // no node to start.
  void SetUp() override {
    if (platform::IS_WINDOWS) GTEST_SKIP() << "the test servers run on node, which the Windows build cannot start";
  }

  // Runs the coroutine made by `f` on the loop until it ends; returns its value or
  // rethrows its failure. Detached readers left on the loop do not keep it running.
  template <class F>
  auto run(F f) {
    using T = typename decltype(f())::value_type;
    std::exception_ptr error;
    std::optional<T> value;
    asio::co_spawn(ctx, f(), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) value.emplace(std::move(v));
      ctx.stop();
    });
    ctx.restart();
    ctx.run();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }

  asio::io_context ctx;
};

}  // namespace orvantis::mcp::testing
