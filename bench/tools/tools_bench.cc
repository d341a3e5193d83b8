// Timings of the local tools, run by hand (see run.sh beside this file).
//   tools_bench walk DIR [REPEAT]   walk_files with its default limit
//   tools_bench zip DIR             zip_all; prints MB/s of input and the archive size
//   tools_bench cmd N               N calls of run_command("true") against N spawns of
//                                   "sh -c true" through posix_spawn and waitpid
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <string>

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

int cmd(int n) {
  tools::LocalTools t(std::filesystem::temp_directory_path());
  boost::asio::io_context io;
  auto t0 = Clock::now();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < n; ++i) co_await t.run_command("true");
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  double ours = seconds_since(t0) * 1000 / n;

  process::Spec spec;
  spec.argv = {"/bin/sh", "-c", "true"};
  t0 = Clock::now();
  boost::asio::co_spawn(
      io.get_executor(),
      [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < n; ++i) co_await process::run(spec, std::chrono::seconds(10));
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.restart();
  io.run();
  double module = seconds_since(t0) * 1000 / n;

  t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    pid_t pid;
    char sh[] = "/bin/sh", c[] = "-c", tr[] = "true";
    char* argv[] = {sh, c, tr, nullptr};
    posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ);
    int status;
    waitpid(pid, &status, 0);
  }
  double direct = seconds_since(t0) * 1000 / n;
  std::printf("run_command(true): %.2f ms per call (login shell, pipes, refusal test, resolve)\n", ours);
  std::printf("process::run(sh -c true): %.2f ms per call (pipes and event loop, no login profile)\n", module);
  std::printf("sh -c true spawned directly: %.2f ms per call; overhead of run_command %.2f ms\n", direct,
              ours - direct);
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
