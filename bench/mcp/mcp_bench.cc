// MCP round trips against the npm reference server (server-everything, stdio), run by
// hand: the median time of a `tools/call` echo through MCPManager::dispatch, next to the
// same call made by a minimal client that writes the request line and reads until the
// reply over the same kind of pipes (calls of the two alternate, each with its server); and the start-to-ready time of one server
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
#include <optional>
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

// A client with no parsing beyond finding the reply's id in the line.
struct RawClient {
  std::optional<process::Child> child;
  std::string buf;
  int next_id = 2;

  asio::awaitable<void> until(int id) {
    std::string key = "\"id\":" + std::to_string(id) + "}";
    for (;;) {
      std::size_t lf;
      while ((lf = buf.find('\n')) != std::string::npos) {
        bool mine = buf.substr(0, lf).find(key) != std::string::npos;
        buf.erase(0, lf + 1);
        if (mine) co_return;
      }
      std::string chunk = co_await child->read_out();
      if (chunk.empty()) throw std::runtime_error("server ended");
      buf += chunk;
    }
  }
  asio::awaitable<void> start() {
    process::Spec spec;
    spec.argv = {fs::which("node").string(), SERVER, "stdio"};
    spec.stdin_pipe = true;
    child.emplace(process::Child::start(co_await asio::this_coro::executor, spec));
    asio::co_spawn(co_await asio::this_coro::executor, [this]() -> asio::awaitable<void> {
      while (!(co_await child->read_err()).empty()) {
      }
    }, asio::detached);
    co_await child->write_in(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},"clientInfo":{"name":"raw","version":"0"}}})"
        "\n");
    co_await until(1);
    co_await child->write_in(R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})" "\n");
  }
  asio::awaitable<void> call() {
    int id = next_id++;
    co_await child->write_in(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                             R"(,"method":"tools/call","params":{"name":"echo","arguments":{"message":"ping"}}})" "\n");
    co_await until(id);
  }
  asio::awaitable<void> stop() {
    child->signal(SIGTERM);
    co_await child->wait();
  }
};

// Both clients run at once, each with a server of its own, and take turns call by call,
// so that whatever else the machine does falls on both alike.
asio::awaitable<void> interleaved(int calls, std::vector<double>& managed, std::vector<double>& raw) {
  Json servers = {{"everything", {{"command", fs::which("node").string()}, {"args", {SERVER, "stdio"}}}}};
  mcp::MCPManager m(servers);
  co_await m.start();
  if (!m.failures().empty()) throw std::runtime_error(m.failures()[0].second);
  RawClient r;
  co_await r.start();
  Json args = {{"message", "ping"}};
  for (int i = 0; i < calls + 20; ++i) {  // the first calls warm the servers up
    auto t0 = Clock::now();
    std::string got = co_await m.dispatch("mcp__everything__echo", args);
    auto t1 = Clock::now();
    co_await r.call();
    auto t2 = Clock::now();
    if (got != "Echo: ping") throw std::runtime_error(got);
    if (i >= 20) managed.push_back(us(t1 - t0)), raw.push_back(us(t2 - t1));
  }
  co_await m.stop();
  co_await r.stop();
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
  on_loop([&] { return interleaved(calls, via_manager, via_raw); });
  on_loop([&] { return starts(n_starts, start_times); });
  report("tools/call echo, MCPManager", via_manager);
  report("tools/call echo, raw client (floor)", via_raw);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("manager adds %.1f us to the raw client at the median (goal: at most 30 us)\n",
              median(via_manager) - median(via_raw));
  report("start to ready (server-everything)", start_times);
}
