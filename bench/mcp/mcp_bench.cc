// MCP round trips, run by hand: what MCPManager::dispatch adds to a `tools/call` echo
// over the cost of the least client there is, one that writes the same request line and reads
// until the line with the reply's id, over the same kind of pipes to the same server
// program in the same run.
//
// The machine is noisy, so one long run of each proves nothing. The measure is taken in
// rounds: each round starts a fresh server for each client (so none is favoured by the
// state of its process), warms them up, then makes `calls` turns in which every client
// makes one call, the order turning each time, so that whatever else the machine does
// falls on all alike. Each round gives one median per client; the answer is the median
// of the rounds' differences, with its spread across rounds and an interval for the
// median itself, so that a figure near the goal is called undecided rather than met or
// not met by chance. The CPU time of the loop's thread per call is printed beside: it is
// what the client itself costs, free of the server's and the scheduler's time.
//
// Two servers: the benchmark's own echo server (echo_server.cc, no JSON parsing), where
// the round trip is the pipes and the client; and the npm reference server
// (server-everything under node) when it is installed, where the server's own work
// dominates the round trip (the output says how much of it). Then the start-to-ready
// time of one server (process start, "initialize", "tools/list").
//
//   mcp_bench [rounds=20] [calls=100] [starts=5] [servers=echo,everything]
//   MCP_BENCH_ONLY=manager|raw|same   only that client calls (for a profiler)
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cmath>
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

constexpr double GOAL_US = 30;
constexpr int WARM_UP = 30;

const std::string EVERYTHING = ORVANTIS_SOURCE_DIR "/e2e/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

struct Server {
  const char* title;
  std::vector<std::string> argv;
};

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The value at fraction `q` of the sorted values.
double at(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}
double median(const std::vector<double>& v) { return at(v, 0.5); }

// A client with no parsing beyond finding the reply's id in the line. It has the
// manager's conversation with the server (the same handshake, and with `progress` the
// same request line), without the manager.
struct RawClient {
  std::optional<process::Child> child;
  std::string buf;
  int next_id = 3;
  bool progress = false;  // asks for progress the way the manager does

  asio::awaitable<void> until(int id) {
    std::string key = "\"id\":" + std::to_string(id);
    auto mine = [&](std::string_view line) {
      for (std::size_t at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
        char next = at + key.size() < line.size() ? line[at + key.size()] : '\0';
        if (next == ',' || next == '}') return true;
      }
      return false;
    };
    for (;;) {
      std::size_t lf;
      while ((lf = buf.find('\n')) != std::string::npos) {
        bool found = mine(std::string_view(buf).substr(0, lf));
        buf.erase(0, lf + 1);
        if (found) co_return;
      }
      std::string chunk = co_await child->read_out();
      if (chunk.empty()) throw std::runtime_error("server ended");
      buf += chunk;
    }
  }
  asio::awaitable<void> start(const Server& server, bool with_progress) {
    progress = with_progress;
    process::Spec spec;
    spec.argv = server.argv;
    spec.stdin_pipe = true;
    child.emplace(process::Child::start(co_await asio::this_coro::executor, spec));
    asio::co_spawn(co_await asio::this_coro::executor, [this]() -> asio::awaitable<void> {
      while (!(co_await child->read_err()).empty()) {
      }
    }, asio::detached);
    co_await child->write_in(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"clientInfo":{"name":"raw","version":"0"}}})"
        "\n");
    co_await until(1);
    co_await child->write_in(R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})" "\n");
    // The manager's handshake lists the tools, and a server may answer every call after
    // that more slowly (server-everything does, by about 100 us): the floor lists them too.
    co_await child->write_in(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})" "\n");
    co_await until(2);
  }
  asio::awaitable<void> call() {
    int id = next_id++;
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id);
    line += R"(,"method":"tools/call","params":{"name":"echo","arguments":{"message":"ping"})";
    line += progress ? R"(,"_meta":{"progressToken":"call-)" + std::to_string(id) + "\"}}}\n" : std::string("}}\n");
    co_await child->write_in(std::move(line));
    co_await until(id);
  }
  asio::awaitable<void> stop() {
    child->signal(SIGTERM);
    co_await child->wait();
  }
};

// CPU time of this thread, which runs the loop: what a call costs the client itself,
// whatever the server and the scheduler do meanwhile.
double cpu_us() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The three clients of a round. The second sends a bare request; the third sends the
// manager's very request line, which asks for progress (a long call is kept alive by the
// server's progress reports). The third is the floor of the goal: what the manager
// itself adds is measured against a client that asks the server for the same work. The
// difference between the two raw clients is what asking for progress costs the server.
enum Path { MANAGER, RAW, RAW_SAME, PATHS };
const char* const PATH_NAMES[PATHS] = {"MCPManager::dispatch", "raw client, bare request", "raw, same request (floor)"};

struct Samples {
  std::vector<double> wall[PATHS], cpu[PATHS];  // every call of every round
  std::vector<double> round_p50[PATHS];         // per round, the median wall time
};

Json server_entry(const Server& server) {
  return Json{{"command", server.argv[0]}, {"args", Json(std::vector<std::string>(server.argv.begin() + 1, server.argv.end()))}};
}

// One round: a fresh server for each client, a warm-up, then `calls` turns in which
// each client makes one call, the order turning with every turn.
// With MCP_BENCH_ONLY set to manager, raw or same, only that client calls: for a
// profiler or an instruction counter to see one path alone.
int only_path() {
  const char* only = std::getenv("MCP_BENCH_ONLY");
  if (!only) return -1;
  std::string_view o = only;
  return o == "manager" ? MANAGER : o == "raw" ? RAW : o == "same" ? RAW_SAME : -1;
}

asio::awaitable<void> round(const Server& server, int calls, Samples& out) {
  const int only = only_path();
  mcp::MCPManager m(Json{{"s", server_entry(server)}});
  co_await m.start();
  if (!m.failures().empty()) throw std::runtime_error(m.failures()[0].second);
  RawClient raw, same;
  co_await raw.start(server, false);
  co_await same.start(server, true);
  Json args = {{"message", "ping"}};
  std::vector<double> wall[PATHS];
  for (int i = 0; i < WARM_UP + calls; ++i) {
    for (int k = 0; k < PATHS; ++k) {
      int path = (i + k) % PATHS;
      if (only >= 0 && path != only) continue;
      double c0 = cpu_us();
      auto t0 = Clock::now();
      if (path == MANAGER) {
        std::string got = co_await m.dispatch("mcp__s__echo", args);
        if (got != "Echo: ping") throw std::runtime_error(got);
      } else {
        co_await (path == RAW ? raw : same).call();
      }
      double w = us(Clock::now() - t0), c = cpu_us() - c0;
      if (i >= WARM_UP) wall[path].push_back(w), out.wall[path].push_back(w), out.cpu[path].push_back(c);
    }
  }
  co_await m.stop();
  co_await raw.stop();
  co_await same.stop();
  for (int p = 0; p < PATHS; ++p) out.round_p50[p].push_back(wall[p].empty() ? 0 : median(wall[p]));
}

asio::awaitable<void> starts(const Server& server, int n, std::vector<double>& out) {
  for (int i = 0; i < n; ++i) {
    mcp::MCPServer s("s", server_entry(server));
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

// The median of the rounds' differences between two paths, with an interval of about
// 95% for it from the order statistics (no assumption about how the differences are
// spread), and the spread itself.
struct Estimate {
  double median, low, high, p10, p90;
};
Estimate estimate(const Samples& s, Path a, Path b) {
  std::vector<double> d;
  for (std::size_t i = 0; i < s.round_p50[a].size(); ++i) d.push_back(s.round_p50[a][i] - s.round_p50[b][i]);
  std::sort(d.begin(), d.end());
  double n = static_cast<double>(d.size());
  auto rank = [&](double r) { return d[static_cast<std::size_t>(std::clamp(r, 0.0, n - 1))]; };
  double half = 0.98 * std::sqrt(n);
  return {median(d), rank(std::floor(n / 2 - half)), rank(std::ceil(n / 2 + half) - 1), at(d, 0.1), at(d, 0.9)};
}

void print_difference(const char* what, const Estimate& e) {
  std::printf("  %-40s %7.1f us  (~95%% interval %.1f .. %.1f; rounds p10 %.1f, p90 %.1f)\n", what, e.median, e.low,
              e.high, e.p10, e.p90);
}

Samples measure(const Server& server, int rounds, int calls) {
  Samples s;
  for (int i = 0; i < rounds; ++i) on_loop([&] { return round(server, calls, s); });
  std::printf("\n%s: %d rounds of %d calls per client\n", server.title, rounds, calls);
  std::printf("  %-28s %10s %10s %14s\n", "", "p50 us", "p90 us", "CPU p50 us");
  for (int p = 0; p < PATHS; ++p)
    std::printf("  %-28s %10.1f %10.1f %14.1f\n", PATH_NAMES[p], median(s.wall[p]), at(s.wall[p], 0.9), median(s.cpu[p]));
  if (only_path() >= 0) return s;
  Estimate goal = estimate(s, MANAGER, RAW_SAME);
  std::printf("  differences, as the median over rounds of each round's medians:\n");
  print_difference("manager - raw, same request (the goal's)", goal);
  print_difference("manager - raw client, bare request", estimate(s, MANAGER, RAW));
  print_difference("same request - bare (the server's share)", estimate(s, RAW_SAME, RAW));
  const char* verdict = goal.high <= GOAL_US ? "met"
                        : goal.low > GOAL_US ? "NOT met"
                                             : "undecided (the interval holds the goal; run more rounds)";
  std::printf("  goal, at most %.0f us added: %s\n", GOAL_US, verdict);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  int n_starts = argc > 3 ? std::atoi(argv[3]) : 5;
  std::string which = argc > 4 ? argv[4] : "echo,everything";

  Server echo{"bench echo server", {ORVANTIS_ECHO_SERVER}};
  Samples base;
  if (which.find("echo") != std::string::npos) base = measure(echo, rounds, calls);
  if (which.find("everything") == std::string::npos) return 0;

  fs::stdfs::path node = fs::which("node");
  if (node.empty() || !fs::stdfs::exists(EVERYTHING)) {
    std::printf("\nserver-everything: not installed (e2e/node_modules), skipped\n");
    return 0;
  }
  Server everything{"server-everything (node)", {node.string(), EVERYTHING, "stdio"}};
  Samples ref = measure(everything, rounds, calls);
  if (!base.wall[RAW].empty() && !ref.wall[RAW].empty()) {
    std::printf("  this server's own work is about %.1f us of the raw round trip of %.1f us (raw p50 here minus raw\n"
                "  p50 with the bench echo server): its noise, not the client, limits what it can show\n",
                median(ref.wall[RAW]) - median(base.wall[RAW]), median(ref.wall[RAW]));
  }

  if (n_starts > 0) {
    std::vector<double> t;
    on_loop([&] { return starts(everything, n_starts, t); });
    std::printf("\nstart to ready (server-everything): n=%d  median %.1f ms  min %.1f ms\n", n_starts, median(t) / 1000,
                at(t, 0) / 1000);
  }
}
