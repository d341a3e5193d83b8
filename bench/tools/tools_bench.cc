// Timings of the local tools, run by hand (see run.sh beside this file).
//   tools_bench walk DIR [REPEAT]   walk_files with its default limit
//   tools_bench zip DIR             zip_all; prints MB/s of input and the archive size
//   tools_bench cmd N               N calls of run_command("true") against N spawns of
//                                   "$SHELL -lc true" through posix_spawn and waitpid
//   tools_bench sandbox N           N calls each of run_command("true") and of a cp -r of
//                                   1,000 files, in the sandbox and without it, interleaved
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
#include <fstream>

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

// The sandbox's cost per command: the same two commands in the same workspace, once
// sandboxed and once with the sandbox turned off in the settings, call by call in turn.
int sandbox(int n) {
  namespace stdfs = std::filesystem;
  if (!process::sandbox_support().available) {
    std::fprintf(stderr, "no sandbox here: %s\n", process::sandbox_support().reason.c_str());
    return 1;
  }
  stdfs::path ws = stdfs::temp_directory_path() / "orvantis-sandbox-bench";
  stdfs::remove_all(ws);
  stdfs::create_directories(ws / "src");
  for (int d = 0; d < 20; ++d) {
    stdfs::create_directories(ws / "src" / std::to_string(d));
    for (int f = 0; f < 50; ++f) std::ofstream(ws / "src" / std::to_string(d) / (std::to_string(f) + ".txt")) << "some text\n";
  }
  tools::LocalTools on(ws, "restricted", 60, tools::SandboxSettings{true, {}, true});
  tools::LocalTools off(ws, "restricted", 60, tools::SandboxSettings{false, {}, true});
  boost::asio::io_context io;
  auto time = [&](const tools::LocalTools& t, const std::string& c) {
    auto t0 = Clock::now();
    std::string result;
    boost::asio::co_spawn(io, t.run_command(c), [&](std::exception_ptr e, std::string r) {
      if (e) std::rethrow_exception(e);
      result = std::move(r);
    });
    io.restart();
    io.run();
    double ms = seconds_since(t0) * 1000;
    if (result.rfind("退出码 0", 0) != 0) {
      std::fprintf(stderr, "%s failed: %s\n", c.c_str(), result.c_str());
      std::exit(1);
    }
    return ms;
  };
  const std::string copy = "cp -r src copy && rm -rf copy";
  std::vector<double> true_on, true_off, cp_on, cp_off;
  for (int i = 0; i < n; ++i) {
    // Which of the two goes first alternates, so neither always meets a warm cache.
    bool on_first = i % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      bool sandboxed = (k == 0) == on_first;
      (sandboxed ? true_on : true_off).push_back(time(sandboxed ? on : off, "true"));
      (sandboxed ? cp_on : cp_off).push_back(time(sandboxed ? on : off, copy));
    }
  }
  process::SandboxSupport s = process::sandbox_support();
  std::printf("sandbox %s (ABI %d), %d calls of each, interleaved (medians)\n", s.kind.c_str(), s.abi, n);
  std::printf("true:        %.2f ms sandboxed, %.2f ms without: %.3f x\n", median(true_on), median(true_off),
              median(true_on) / median(true_off));
  std::printf("cp -r 1,000: %.2f ms sandboxed, %.2f ms without: %.3f x\n", median(cp_on), median(cp_off),
              median(cp_on) / median(cp_off));
  stdfs::remove_all(ws);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "walk" && argc > 2) return walk(argv[2], argc > 3 ? std::stoi(argv[3]) : 5);
  if (mode == "zip" && argc > 2) return zip(argv[2]);
  if (mode == "cmd") return cmd(argc > 2 ? std::stoi(argv[2]) : 200);
  if (mode == "sandbox") return sandbox(argc > 2 ? std::stoi(argv[2]) : 100);
  std::fprintf(stderr, "usage: tools_bench walk DIR [REPEAT] | zip DIR | cmd [N] | sandbox [N]\n");
  return 2;
}
