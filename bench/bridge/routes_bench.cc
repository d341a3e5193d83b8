// Timings of the bridge's routes over real sockets, run by hand (see run.sh beside this
// file). The bridge runs in this process on its own loop thread, with the home folder
// given by ORVANTIS_HOME.
//   routes_bench files WORKSPACE [REPEAT]   GET /local/files; median, min and max
//   routes_bench info [REPEAT]              GET /local/info, then its parts one by one:
//                                           configuration read, the control plane's `me`
//                                           (when an account is stored), start and stop
//                                           of each MCP server, the skills scan
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/api/api.h"
#include "agent/bridge/bridge.h"
#include "agent/config/config.h"
#include "agent/mcp/mcp.h"
#include "agent/skills/skills.h"
#include "support.h"

namespace {

using namespace orvantis;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A live bridge for the length of a scope. The calling thread makes blocking requests through
// get() while the loop thread answers them, so a timing covers the whole round trip over the
// socket.
struct Running {
  asio::io_context io;
  std::thread loop;
  std::shared_ptr<bridge::Bridge> b;
  explicit Running(std::optional<std::string> workspace) {
    bridge::ServeOptions opts;
    opts.port = testing::free_port();
    opts.open_browser = false;
    opts.workspace = std::move(workspace);
    // Carries the started bridge, or the exception, from the loop thread to this one. The handler
    // holds it by reference, so the constructor must not return before the result has come.
    std::promise<std::shared_ptr<bridge::Bridge>> ready;
    asio::co_spawn(io, bridge::start(opts), [&](std::exception_ptr e, std::shared_ptr<bridge::Bridge> got) {
      if (e) ready.set_exception(e);
      else ready.set_value(got);
    });
    // Started only after the coroutine is queued: run() returns at once when it finds no work.
    loop = std::thread([this] { io.run(); });
    // Waits until start has finished, so b is set before get() can read its port and token.
    b = ready.get_future().get();
  }
  ~Running() {
    asio::post(io, [this] { b->stop(); });
    io.stop();
    // The thread uses io and b, so it must have ended before the members are destroyed.
    loop.join();
  }
  testing::HttpReply get(const std::string& target) {
    return testing::http(b->port, "GET", target, "", {{"X-Local-Token", b->token}});
  }
};

// Sorts its own copy, so the caller's order is kept. For an even count the median is the upper of
// the two middle values: of 20 timings, index 10, the 11th smallest.
void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%s: median %.2f ms, min %.2f ms, max %.2f ms over %zu requests\n", what, ms[ms.size() / 2], ms.front(),
              ms.back(), ms.size());
}

// Runs one coroutine to its end on a private loop, on the calling thread, and returns its value;
// an exception inside it is thrown again from get(). T cannot be void, because the handler takes a
// value.
template <class T>
T run_here(asio::awaitable<T> a) {
  asio::io_context io;
  std::promise<T> p;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) p.set_exception(e);
    else p.set_value(std::move(v));
  });
  // Returns once the coroutine is done, so the future is already filled and get() does not wait.
  io.run();
  return p.get_future().get();
}

int files(const char* workspace, int repeat) {
  Running r{std::string(workspace)};
  // One request outside the timings, so work done only on first use does not count. Its body also
  // supplies the file count and size printed below.
  auto first = r.get("/local/files");
  std::vector<double> ms;
  for (int i = 0; i < repeat; ++i) {
    auto t0 = Clock::now();
    auto reply = r.get("/local/files");
    // Recorded before the status is looked at, so only the request itself is timed. A status other
    // than 200 ends the run without a report.
    ms.push_back(ms_since(t0));
    if (reply.status != 200) {
      std::fprintf(stderr, "status %d: %s\n", reply.status, reply.body.c_str());
      return 1;
    }
  }
  auto body = parse_json(first.body);
  std::printf("reply: %zu files listed, %zu bytes\n", (*body)["files"].size(), first.body.size());
  report("GET /local/files", ms);
  return 0;
}

int info(int repeat) {
  {
    // The inner block destroys the bridge before the parts are timed, so its loop thread does not
    // run alongside them.
    Running r{std::nullopt};
    std::vector<double> ms;
    std::string last;
    for (int i = 0; i < repeat; ++i) {
      auto t0 = Clock::now();
      auto reply = r.get("/local/info");
      ms.push_back(ms_since(t0));
      last = reply.body;
    }
    auto body = parse_json(last);
    std::printf("mcp_active %s, logged_in %s\n", dump_line((*body)["mcp_active"]).c_str(),
                dump_line((*body)["logged_in"]).c_str());
    report("GET /local/info", ms);
  }

  std::printf("parts, each timed once:\n");
  auto t0 = Clock::now();
  // From here on the functions are called directly in this process, without the bridge or HTTP
  // between.
  Json cfg = config::load();
  Json servers = config::load_mcp()["servers"];
  std::printf("  configuration and mcp.json read: %.2f ms\n", ms_since(t0));

  std::string server = config::text(cfg, "server"), token = config::text(cfg, "token");
  if (!server.empty() && !token.empty()) {
    t0 = Clock::now();
    // Wraps the call to give run_here a value to return; the reply itself is dropped. The named
    // lambda outlives the run, which matters because the coroutine reads its captures through it.
    auto me = [&]() -> asio::awaitable<int> {
      co_await api::me(server, token);
      co_return 0;
    };
    run_here(me());
    std::printf("  control plane me: %.2f ms\n", ms_since(t0));
  }

  for (auto it = servers.begin(); it != servers.end(); ++it) {
    // A configuration holding just this one server, so the times belong to it alone and not to all
    // of them together.
    Json one = Json::object();
    one[it.key()] = it.value();
    // Start and stop are timed inside the coroutine, which leaves the set-up of the loop and of
    // the manager out of both figures.
    auto phases = [one]() -> asio::awaitable<std::pair<double, double>> {
      mcp::MCPManager m(one);
      auto s0 = Clock::now();
      co_await m.start();
      double start_ms = ms_since(s0);
      auto s1 = Clock::now();
      co_await m.stop();
      co_return std::pair{start_ms, ms_since(s1)};
    };
    auto [start_ms, stop_ms] = run_here(phases());
    std::printf("  mcp %s: start %.2f ms, stop %.2f ms\n", it.key().c_str(), start_ms, stop_ms);
  }

  t0 = Clock::now();
  // The scan is finished in its own statement before the clock is read. As an argument of printf
  // it might be evaluated after ms_since.
  std::size_t n = skills::scan().size();
  std::printf("  skills scan (%zu skills): %.2f ms\n", n, ms_since(t0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  // Without a WORKSPACE, "files" falls through to the usage text and exit code 2.
  if (what == "files" && argc > 2) return files(argv[2], argc > 3 ? std::atoi(argv[3]) : 20);
  if (what == "info") return info(argc > 2 ? std::atoi(argv[2]) : 5);
  std::fprintf(stderr, "usage: routes_bench files WORKSPACE [REPEAT] | info [REPEAT]\n");
  return 2;
}
