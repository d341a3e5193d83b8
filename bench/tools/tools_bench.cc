// Timings of the local tools, run by hand (see run.sh beside this file).
//   tools_bench walk DIR [REPEAT]   walk_files with its default limit
//   tools_bench zip DIR             zip_all; prints MB/s of input and the archive size
//   tools_bench cmd N               N calls of run_command("true") against N spawns of
//                                   "$SHELL -lc true" through posix_spawn and waitpid
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>
#include <algorithm>
#include <cstdlib>

#include "agent/tools/tools.h"
#include "common/process.h"

extern char** environ;

namespace {

using namespace orvantis;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::uintmax_t input_bytes(const tools::LocalTools& t) {
  std::uintmax_t total = 0;
  for (const auto& e : t.walk_files(static_cast<std::size_t>(-1))) total += e.size;
  return total;
}

int walk(const char* dir, int repeat) {
  tools::LocalTools t(dir);
  std::size_t n = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < repeat; ++i) n = t.walk_files().size();
  std::printf("walk_files: %zu entries, %.2f ms per call\n", n, seconds_since(t0) * 1000 / repeat);
  t0 = Clock::now();
  for (int i = 0; i < repeat; ++i) n = t.walk_files(static_cast<std::size_t>(-1)).size();
  std::printf("walk_files without limit: %zu entries, %.2f ms per call\n", n, seconds_since(t0) * 1000 / repeat);
  return 0;
}

int zip(const char* dir) {
  tools::LocalTools t(dir);
  double mb = static_cast<double>(input_bytes(t)) / 1e6;
  auto t0 = Clock::now();
  tools::Archive a = t.zip_all();
  double s = seconds_since(t0);
  std::printf("zip_all: %zu files, %.1f MB in %.2f s = %.1f MB/s, archive %.1f MB at %s\n", a.entries, mb, s, mb / s,
              static_cast<double>(std::filesystem::file_size(a.file)) / 1e6, a.file.c_str());
  std::filesystem::remove(a.file);
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// run_command goes through the user's login shell, so its floor is that same shell
// spawned directly: "$SHELL -lc true" with posix_spawn and waitpid, no pipes, no loop.
// The three take turns call by call; each figure is a median.
int cmd(int n) {
  tools::LocalTools t(std::filesystem::temp_directory_path());
  boost::asio::io_context io;
  std::string shell = std::getenv("SHELL") ? std::getenv("SHELL") : "/bin/sh";
  process::Spec spec;
  spec.argv = {shell, "-lc", "true"};
  std::vector<double> ours, module, direct;
  auto on_loop = [&](auto make) {
    boost::asio::co_spawn(io, make(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.restart();
    io.run();
  };
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    on_loop([&]() -> boost::asio::awaitable<void> { co_await t.run_command("true"); });
    ours.push_back(seconds_since(t0) * 1000);
    t0 = Clock::now();
    on_loop([&]() -> boost::asio::awaitable<void> { co_await process::run(spec, std::chrono::seconds(10)); });
    module.push_back(seconds_since(t0) * 1000);
    t0 = Clock::now();
    pid_t pid;
    std::string lc = "-lc", tr = "true";
    char* argv[] = {shell.data(), lc.data(), tr.data(), nullptr};
    posix_spawn(&pid, shell.c_str(), nullptr, nullptr, argv, environ);
    int status;
    waitpid(pid, &status, 0);
    direct.push_back(seconds_since(t0) * 1000);
  }
  std::printf("SHELL=%s, %d calls each, interleaved (medians)\n", shell.c_str(), n);
  std::printf("run_command(true):              %.2f ms per call (login shell, pipes, refusal test, resolve)\n", median(ours));
  std::printf("process::run(%s -lc true): %.2f ms per call (pipes and event loop)\n", shell.c_str(), median(module));
  std::printf("%s -lc true spawned directly (floor): %.2f ms per call\n", shell.c_str(), median(direct));
  std::printf("run_command / floor: %.2f x, adds %.2f ms\n", median(ours) / median(direct), median(ours) - median(direct));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "walk" && argc > 2) return walk(argv[2], argc > 3 ? std::stoi(argv[3]) : 5);
  if (mode == "zip" && argc > 2) return zip(argv[2]);
  if (mode == "cmd") return cmd(argc > 2 ? std::stoi(argv[2]) : 200);
  std::fprintf(stderr, "usage: tools_bench walk DIR [REPEAT] | zip DIR | cmd [N]\n");
  return 2;
}
