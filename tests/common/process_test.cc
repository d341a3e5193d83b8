#include "common/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <algorithm>
#include <thread>

#include "common/error.h"
#include "support.h"

namespace orvantis::process {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

Outcome run_sync(const Spec& spec, std::chrono::milliseconds limit) {
  asio::io_context io;
  Outcome out;
  std::exception_ptr err;
  asio::co_spawn(io, run(spec, limit), [&](std::exception_ptr e, Outcome o) {
    err = e;
    out = std::move(o);
  });
  io.run();
  if (err) std::rethrow_exception(err);
  return out;
}

// A killed process whose parent is gone may stay a zombie until the system reaps it.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

pid_t read_pid(const std::filesystem::path& p) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(p);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(ProcessRun, CollectsBothOutputsAndTheExitCode) {
  Spec spec;
  spec.argv = {"sh", "-c", "printf out; printf err >&2; exit 3"};
  Outcome o = run_sync(spec, 10s);
  EXPECT_EQ(o.out, "out");
  EXPECT_EQ(o.err, "err");
  EXPECT_EQ(o.exit_code, 3);
  EXPECT_FALSE(o.timed_out);
}

TEST(ProcessRun, KeepsTheFirstBytesOfEachStreamAndCountsTheRest) {
  // Some 5 MB on stdout and 3 MB on stderr, far beyond what is kept: memory holds the first
  // `keep` bytes of each, the listener still hears every byte, in order per stream.
  Spec spec;
  spec.argv = {"/bin/sh", "-c", "seq 1 700000; seq 1 400000 >&2"};
  std::string heard[2];
  std::uint64_t heard_total[2] = {0, 0};
  Capture capture;
  capture.keep = 1000;
  capture.on_output = [&](bool err, std::string_view b) {
    int k = err ? 1 : 0;
    heard_total[k] += b.size();
    if (heard[k].size() < 4000) heard[k].append(b.substr(0, 4000 - heard[k].size()));
  };
  asio::io_context io;
  Outcome o;
  asio::co_spawn(io, run(spec, 20s, 300ms, capture), [&](std::exception_ptr e, Outcome got) {
    ASSERT_FALSE(e);
    o = std::move(got);
  });
  io.run();
  std::string want_out, want_err;
  for (int i = 1; i <= 700000; ++i) want_out += std::to_string(i) + "\n";
  for (int i = 1; i <= 400000; ++i) want_err += std::to_string(i) + "\n";
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, want_out.substr(0, 1000));
  EXPECT_EQ(o.err, want_err.substr(0, 1000));
  EXPECT_EQ(o.out_total, want_out.size());
  EXPECT_EQ(o.err_total, want_err.size());
  EXPECT_EQ(heard_total[0], want_out.size());
  EXPECT_EQ(heard_total[1], want_err.size());
  EXPECT_EQ(heard[0], want_out.substr(0, 4000));
  EXPECT_EQ(heard[1], want_err.substr(0, 4000));
}

TEST(ProcessRun, OnlyTheStandardStreamsAreInherited) {
  // A descriptor opened without close-on-exec, as a socket accepted by the server is.
  int fd = ::dup2(STDIN_FILENO, 57);
  ASSERT_EQ(fd, 57);
  Spec spec;
  spec.argv = {"sh", "-c", "ls /proc/self/fd"};
  Outcome o = run_sync(spec, 10s);
  ::close(fd);
  // `ls` itself holds one more descriptor for the folder it reads.
  std::istringstream names(o.out);
  std::vector<int> open;
  for (int n; names >> n;) open.push_back(n);
  EXPECT_LE(open.size(), 4u) << o.out;
  EXPECT_EQ(std::count(open.begin(), open.end(), fd), 0) << o.out;
}

TEST(ChildWait, ManyChildrenOnTwoLoopsAtOnceEachLearnTheirOwnEnd) {
  // Some children end before their wait begins, others while every wait is pending; a
  // third are ended by a signal. Two loops wait side by side on two threads.
  constexpr int N = 24;
  auto expected = [](int base, int i) { return i % 3 == 2 ? -SIGKILL : base + i; };
  auto wait_all = [&](int base, std::vector<int>& got) {
    asio::io_context io;
    for (int i = 0; i < N; ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            Spec spec;
            spec.argv = {"sh", "-c",
                         i % 3 == 2 ? "sleep 0.1; kill -9 $$"
                                    : "sleep 0." + std::to_string(i % 4) + "; exit " + std::to_string(base + i)};
            spec.capture_output = false;
            Child child = Child::start(co_await asio::this_coro::executor, spec);
            got[i] = co_await child.wait();
          },
          [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
          });
    }
    io.run();
  };
  std::vector<int> first(N, 999), second(N, 999);
  std::thread other([&] { wait_all(0, first); });
  wait_all(100, second);
  other.join();
  for (int i = 0; i < N; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(first[i], expected(0, i));
    EXPECT_EQ(second[i], expected(100, i));
  }
}

TEST(ProcessRun, EnvironmentIsLaidOverAndTheFolderIsUsed) {
  testing::TempDir dir;
  Spec spec;
  spec.argv = {"sh", "-c", "printf '%s|%s' \"$ORV_X\" \"$(pwd)\""};
  spec.env = {{"ORV_X", "值"}};
  spec.cwd = dir.path();
  EXPECT_EQ(run_sync(spec, 10s).out, "值|" + dir.path().string());
}

TEST(ProcessRun, MissingProgramIsReportedAsNotFound) {
  Spec spec;
  spec.argv = {"no-such-program-orvantis"};
  try {
    run_sync(spec, 1s);
    FAIL() << "expected an error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

TEST(ProcessRun, ANulByteAnywhereIsRefusedBeforeAnythingRuns) {
  testing::TempDir dir;
  stdfs::path marker = dir.path() / "ran";
  auto base = [&] {
    Spec s;
    s.argv = {"sh", "-c", "touch '" + marker.string() + "'"};
    return s;
  };
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::function<void(Spec&)> spoil;
  };
  const std::vector<Case> cases = {
      {"program", [](Spec& s) { s.argv[0] = "sh\0ignored"s; }},
      {"argument", [](Spec& s) { s.argv[2] += "\0; rm -rf x"s; }},
      {"environment name", [](Spec& s) { s.env = {{"A\0B"s, "v"}}; }},
      {"environment value", [](Spec& s) { s.env = {{"A", "v\0w"s}}; }},
      {"folder", [&](Spec& s) { s.cwd = dir.path().string() + "\0/elsewhere"s; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spec spec = base();
    c.spoil(spec);
    try {
      run_sync(spec, 10s);
      ADD_FAILURE() << "ran";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EINVAL);
    }
    EXPECT_FALSE(stdfs::exists(marker));
  }
  run_sync(base(), 10s);
  EXPECT_TRUE(stdfs::exists(marker)) << "the unspoilt command runs";
}

TEST(ProcessRun, TimeOutKillsTheWholeGroup) {
  testing::TempDir dir;
  Spec spec;
  spec.argv = {"sh", "-c", "sleep 100 & echo $! > " + (dir / "pid").string() + "; wait"};
  Outcome o = run_sync(spec, 300ms);
  EXPECT_TRUE(o.timed_out);
  pid_t grandchild = read_pid(dir / "pid");
  ASSERT_GT(grandchild, 0);
  for (int i = 0; i < 200 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(grandchild));
}

TEST(ProcessRun, ABackgroundChildDoesNotHoldTheResult) {
  testing::TempDir dir;
  Spec spec;
  spec.argv = {"sh", "-c", "sleep 30 & echo $! > " + (dir / "pid").string() + "; echo done"};
  Outcome o = run_sync(spec, 20s);
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.out, "done\n");
  pid_t bg = read_pid(dir / "pid");
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(alive(bg)) << "the background process keeps running";
  ::kill(bg, SIGKILL);
}

TEST(ProcessRun, CancellationKillsTheGroupAndPassesThrough) {
  testing::TempDir dir;
  asio::io_context io;
  asio::cancellation_signal stop;
  Spec spec;
  spec.argv = {"sh", "-c", "sleep 100 & echo $! > " + (dir / "pid").string() + "; wait"};
  std::exception_ptr err;
  asio::co_spawn(io, run(spec, 100s),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, Outcome) { err = e; }));
  asio::steady_timer t(io, 200ms);
  t.async_wait([&](auto) { stop.emit(asio::cancellation_type::terminal); });
  io.run();
  ASSERT_TRUE(err);
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    EXPECT_TRUE(is_cancellation(e)) << e.what();
  }
  pid_t grandchild = read_pid(dir / "pid");
  ASSERT_GT(grandchild, 0);
  for (int i = 0; i < 200 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(grandchild));
}

}  // namespace
}  // namespace orvantis::process
