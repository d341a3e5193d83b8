// MCP round trips against the npm reference server (server-everything, stdio), run by
// hand: the median time of a `tools/call` echo through MCPManager::dispatch, next to the
// same call made by a minimal client that writes the request line and reads until the
// reply over the same kind of pipes; and the start-to-ready time of one server
// (process start, "initialize", "tools/list").
//
//   mcp_bench [calls=500] [starts=10]
#include <signal.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/mcp/mcp.h"
#include "common/fs.h"
#include "common/process.h"

namespace asio = boost::asio;
using namespace orvantis;
using Clock = std::chrono::steady_clock;

namespace {

const std::string SERVER = ORVANTIS_SOURCE_DIR "/e2e/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-34s n=%-4zu median %9.1f us   p90 %9.1f us   min %9.1f us\n", what, v.size(), v[v.size() / 2],
              v[v.size() * 9 / 10], v.front());
}

asio::awaitable<void> managed(int calls, std::vector<double>& out) {
  Json servers = {{"everything", {{"command", fs::which("node").string()}, {"args", {SERVER, "stdio"}}}}};
  mcp::MCPManager m(servers);
  co_await m.start();
  if (!m.failures().empty()) throw std::runtime_error(m.failures()[0].second);
  Json args = {{"message", "ping"}};
  for (int i = 0; i < calls + 20; ++i) {
    auto t0 = Clock::now();
    std::string r = co_await m.dispatch("mcp__everything__echo", args);
    if (i >= 20) out.push_back(us(Clock::now() - t0));  // the first calls warm the server up
    if (r != "Echo: ping") throw std::runtime_error(r);
  }
  co_await m.stop();
}

// A client with no parsing beyond finding the reply's id in the line.
asio::awaitable<void> raw(int calls, std::vector<double>& out) {
  process::Spec spec;
  spec.argv = {fs::which("node").string(), SERVER, "stdio"};
  spec.stdin_pipe = true;
  process::Child child = process::Child::start(co_await asio::this_coro::executor, spec);
  asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
    while (!(co_await child.read_err()).empty()) {
    }
  }, asio::detached);
  std::string buf;
  auto until = [&](int id) -> asio::awaitable<void> {
    std::string key = "\"id\":" + std::to_string(id) + "}";
    for (;;) {
      std::size_t lf;
      while ((lf = buf.find('\n')) != std::string::npos) {
        bool mine = buf.substr(0, lf).find(key) != std::string::npos;
        buf.erase(0, lf + 1);
        if (mine) co_return;
      }
      std::string chunk = co_await child.read_out();
      if (chunk.empty()) throw std::runtime_error("server ended");
      buf += chunk;
    }
  };
  co_await child.write_in(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},"clientInfo":{"name":"raw","version":"0"}}})"
      "\n");
  co_await until(1);
  co_await child.write_in(R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})" "\n");
  for (int i = 0; i < calls + 20; ++i) {
    int id = i + 2;
    auto t0 = Clock::now();
    co_await child.write_in(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                            R"(,"method":"tools/call","params":{"name":"echo","arguments":{"message":"ping"}}})" "\n");
    co_await until(id);
    if (i >= 20) out.push_back(us(Clock::now() - t0));
  }
  child.signal(SIGTERM);
  co_await child.wait();
}

asio::awaitable<void> starts(int n, std::vector<double>& out) {
  Json spec = {{"command", fs::which("node").string()}, {"args", {SERVER, "stdio"}}};
  for (int i = 0; i < n; ++i) {
    mcp::MCPServer s("everything", spec);
    auto t0 = Clock::now();
    co_await s.start();
    out.push_back(us(Clock::now() - t0));
    co_await s.stop();
  }
}

template <class F>
void on_loop(F f) {
  asio::io_context ctx;
  std::exception_ptr error;
  asio::co_spawn(ctx, f(), [&](std::exception_ptr e) {
    error = e;
    ctx.stop();
  });
  ctx.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int calls = argc > 1 ? std::atoi(argv[1]) : 500;
  int n_starts = argc > 2 ? std::atoi(argv[2]) : 10;
  std::vector<double> via_manager, via_raw, start_times;
  on_loop([&] { return managed(calls, via_manager); });
  on_loop([&] { return raw(calls, via_raw); });
  on_loop([&] { return starts(n_starts, start_times); });
  report("tools/call echo, MCPManager", via_manager);
  report("tools/call echo, raw client", via_raw);
  report("start to ready (server-everything)", start_times);
}
