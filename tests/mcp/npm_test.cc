// Against real MCP servers from npm, installed under e2e/ by the bootstrap script.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/mcp/mcp.h"
#include "loop.h"

namespace orvantis::mcp {
namespace {

using testing::alive;
using testing::Loop;

// Ends in a slash because the paths below are appended directly.
const std::string PACKAGES = ORVANTIS_SOURCE_DIR "/e2e/node_modules/@modelcontextprotocol/";

class NpmServer : public Loop {
 protected:
  void SetUp() override {
    Loop::SetUp();
    // A skip in the base SetUp only returns from that function. Without this check a skipped
    // platform would go on to fail on missing packages.
    if (IsSkipped()) return;
    for (const char* p : {"server-everything/dist/index.js", "server-filesystem/dist/index.js"}) {
      ASSERT_TRUE(std::filesystem::exists(PACKAGES + p)) << "run scripts/bootstrap to install " << p;
    }
  }
  // After a failed start only failure and perhaps pids are filled, so tests assert on failure
  // before they look at the rest.
  struct Outcome {
    std::vector<std::string> tools;
    std::string failure, answer;
    std::vector<int> pids;
  };
  // Starts a manager over `servers`, calls one tool, stops.
  Outcome start_call_stop(const Json& servers, const std::string& tool, const Json& args) {
    MCPManager m(servers);
    Outcome o;
    run([&]() -> asio::awaitable<bool> {
      co_await m.start();
      if (!m.failures().empty()) {
        o.failure = m.failures()[0].second;
      } else {
        // Only the first server's tools are collected; the callers pass exactly one.
        for (const Json& t : m.servers()[0]->tools()) o.tools.push_back(t["name"]);
        o.answer = co_await m.dispatch(tool, args);
      }
      // Reached after a failed start too, so that a server which did launch is also ended.
      co_await m.stop();
      co_return true;
    });
    // Pids are still readable after the stop, which lets the tests check that the processes are
    // gone.
    for (const auto& s : m.servers()) {
      if (s->pid()) o.pids.push_back(*s->pid());
    }
    return o;
  }
};

TEST_F(NpmServer, EverythingEchoes) {
  Json servers = {{"everything", {{"command", testing::node()},
                                  {"args", {PACKAGES + "server-everything/dist/index.js", "stdio"}}}}};
  // The non-ASCII message checks that text survives the trip in both directions.
  Outcome o = start_call_stop(servers, "mcp__everything__echo", {{"message", "你好 MCP"}});
  ASSERT_EQ(o.failure, "");
  EXPECT_NE(std::find(o.tools.begin(), o.tools.end(), "echo"), o.tools.end());
  EXPECT_EQ(o.answer, "Echo: 你好 MCP");
  // Guards the index below and proves that a process was really started.
  ASSERT_EQ(o.pids.size(), 1u);
  EXPECT_FALSE(alive(o.pids[0]));
}

TEST_F(NpmServer, FilesystemListsAFolder) {
  // Declared first so the folder outlives the server that reads it.
  orvantis::testing::TempDir tmp;
  const std::filesystem::path& dir = tmp.path();
  std::ofstream(dir / "hello.txt") << "hi";
  std::filesystem::create_directory(dir / "sub");
  Json servers = {{"files", {{"command", testing::node()},
                             {"args", {PACKAGES + "server-filesystem/dist/index.js", fs::utf8(dir)}}}}};
  Outcome o = start_call_stop(servers, "mcp__files__list_directory", {{"path", fs::utf8(dir)}});
  ASSERT_EQ(o.failure, "");
  EXPECT_NE(std::find(o.tools.begin(), o.tools.end(), "list_directory"), o.tools.end());
  // Searches for each entry separately, so the order of the listing does not matter.
  EXPECT_NE(o.answer.find("[FILE] hello.txt"), std::string::npos) << o.answer;
  EXPECT_NE(o.answer.find("[DIR] sub"), std::string::npos) << o.answer;
  ASSERT_EQ(o.pids.size(), 1u);
  EXPECT_FALSE(alive(o.pids[0]));
}

}  // namespace
}  // namespace orvantis::mcp
