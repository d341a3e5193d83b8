/*
 * Runs real child processes and checks what comes back: output, exit codes, environment, folder,
 * and what is left running after a time-out or a cancellation. Most tests fill in a Spec and hand
 * it to run_sync, which drives run() on an event loop of its own; those that need to write,
 * listen, wait or cancel build the loop themselves. Children that must outlive or die with their
 * shell write their pid to a file, and the test follows them through that pid.
 */
#include "common/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
#include "common/fs.h"
#include "platform/platform.h"
#include "support.h"

namespace orvantis::process {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace stdfs = std::filesystem;

// Blocks until the loop has no work left, so `err` and `out` are set before they are read, and the
// references the handler holds stay valid. A failure inside run() comes out here as the exception
// it was, which lets the tests catch it by type.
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

// The tests' own small child program (tests/support/child.cc), where the shells differ.
std::string child_program() {
  // Made absolute because a test may start the child in another folder, where a relative path
  // would no longer lead to the program.
  stdfs::path p = fs::u8path(testing::bin_dir()) / (platform::IS_WINDOWS ? "orvantis-test-child.exe" : "orvantis-test-child");
  return fs::utf8(stdfs::absolute(p).make_preferred());
}

// A command line of the system's shell: sh on POSIX, cmd.exe on Windows.
std::vector<std::string> shell(const std::string& posix, const std::string& windows) {
  if (platform::IS_WINDOWS) return {"cmd", "/c", windows};
  return {"sh", "-c", posix};
}

// Starts `argv` in the background of the system's shell, with the child writing its pid
// to `pid_file`, and waits for it: the shell ends only when it is ended.
std::vector<std::string> shell_with_background_sleeper(const stdfs::path& pid_file, bool shell_waits) {
  // With `shell_waits` the shell stays until it is killed, for the tests that end a whole group.
  // Without it the shell prints "done" and exits at once, leaving the sleeper behind on its own.
  std::string c = child_program(), f = fs::utf8(pid_file);
  return shell("'" + c + "' --pid-to '" + f + "' --sleep 100000 & " + (shell_waits ? "wait" : "echo done"),
               "start /b \"\" \"" + c + "\" --pid-to \"" + f + "\" --sleep 100000 & " +
                   (shell_waits ? "\"" + c + "\" --sleep 100000" : "echo done"));
}

// Polls for up to 500 times 10 ms, about 5 seconds, since the file is written by another process
// at its own pace. A file that is missing or still empty counts as not ready; 0 means no pid ever
// turned up, and callers must check for it before using the result as a process.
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
  // `echo` in cmd.exe ends its line with "\r\n" while `printf` adds nothing, hence the two
  // expected texts for the shell. The second case goes without a shell, so its quotes, backslash
  // and Chinese text test the passing of arguments alone.
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string out, err;
  } cases[] = {
      {"the shell", shell("printf out; printf err >&2; exit 3", "(echo out)& echo err>&2& exit /b 3"),
       platform::IS_WINDOWS ? "out\r\n" : "out", platform::IS_WINDOWS ? "err\r\n" : "err"},
      {"a program by its path, text in Chinese",
       {child_program(), "--out", "出 \"引号\" \\", "--err", "错", "--exit", "3"}, "出 \"引号\" \\", "错"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spec spec;
    spec.argv = c.argv;
    Outcome o = run_sync(spec, 10s);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.exit_code, 3);
    EXPECT_FALSE(o.timed_out);
  }
}

TEST(ProcessRun, ArgumentsReachTheProgramAsGiven) {
  // Each argument comes back as one line, whatever quotes, blanks and backslashes it holds.
  const std::vector<std::string> args = {"plain", "two words", "", "tab\there", "\"quoted\"", "a\\b\\",
                                         "back\\\"slash", "trailing\\\\", "中文 参数", "&|<>^%PATH%"};
  Spec spec;
  spec.argv = {child_program()};
  std::string want;
  for (const std::string& a : args) {
    // The line break is an argument of its own, so the tested one is passed untouched, and the
    // empty argument still shows up as an empty line.
    spec.argv.insert(spec.argv.end(), {"--out", a, "--out", "\n"});
    want += a + "\n";
  }
  EXPECT_EQ(run_sync(spec, 10s).out, want);
}

TEST(ProcessRun, WritesReachTheChildsInput) {
  // More than a pipe holds, written while the echo is read, as a conversation would.
  const std::string sent = "第一行\n" + std::string(200000, 'x');
  asio::io_context io;
  std::string got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Spec spec;
        spec.argv = {child_program(), "--cat", "--exit", "4"};
        spec.stdin_pipe = true;
        Child child = Child::start(co_await asio::this_coro::executor, spec);
        auto write = [&]() -> asio::awaitable<void> {
          co_await child.write_in(sent);
          // The child learns from this that no more input is coming; with the pipe left open, a
          // reader that goes on to the end of its input would keep waiting.
          child.close_in();
        };
        auto read = [&]() -> asio::awaitable<void> {
          // An empty result is the end of the child's output, not a pause in it.
          for (std::string s; !(s = co_await child.read_out()).empty();) got += s;
        };
        // Both sides have to move together. If all 200000 x's were written first, the child could
        // block on its full output pipe, stop reading, and leave the write waiting for good.
        co_await (write() && read());
        EXPECT_EQ(co_await child.wait(), 4);
      },
      [](std::exception_ptr e) {
        // An exception thrown from a completion handler leaves through io.run(), so a failure in
        // the coroutine fails the test instead of being lost.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_EQ(got, sent);
}

TEST(ProcessRun, KeepsTheFirstBytesOfEachStreamAndCountsTheRest) {
  // Some 5 MB on stdout and 3 MB on stderr, far beyond what is kept: memory holds the first
  // `keep` bytes of each, the listener still hears every byte, in order per stream.
  if (platform::IS_WINDOWS) GTEST_SKIP() << "needs seq; the pipes are read the same way as in the other cases";
  Spec spec;
  spec.argv = {"/bin/sh", "-c", "seq 1 700000; seq 1 400000 >&2"};
  std::string heard[2];
  std::uint64_t heard_total[2] = {0, 0};
  Capture capture;
  capture.keep = 1000;
  // Every byte is counted but only the first 4000 per stream are stored. That is more than `keep`,
  // so the comparison below also covers bytes the Outcome has dropped. A chunk that crosses the
  // mark is cut: after 3000 stored bytes, a chunk of 3000 adds 1000.
  capture.on_output = [&](bool err, std::string_view b) {
    int k = err ? 1 : 0;
    heard_total[k] += b.size();
    if (heard[k].size() < 4000) heard[k].append(b.substr(0, 4000 - heard[k].size()));
  };
  asio::io_context io;
  Outcome o;
  asio::co_spawn(io, run(spec, 20s, 300ms, capture), [&](std::exception_ptr e, Outcome got) {
    // A failed ASSERT returns from this handler only; `o` then keeps its initial values and the
    // checks after io.run() still run.
    ASSERT_FALSE(e);
    o = std::move(got);
  });
  io.run();
  // Rebuilds what seq prints to get exact totals: 4788895 bytes on stdout and 2688895 on stderr,
  // line breaks included.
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
  if (platform::IS_WINDOWS) GTEST_SKIP() << "descriptors of the C runtime; Windows handles are checked in platform_test";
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
  // Three standard streams and the folder `ls` is reading make four. The count catches descriptors
  // leaked from anywhere, the next check the one opened here on purpose.
  EXPECT_LE(open.size(), 4u) << o.out;
  EXPECT_EQ(std::count(open.begin(), open.end(), fd), 0) << o.out;
}

TEST(ChildWait, ManyChildrenOnTwoLoopsAtOnceEachLearnTheirOwnEnd) {
  // Some children end before their wait begins, others while every wait is pending; a
  // third are ended by a signal. Two loops wait side by side on two threads.
  constexpr int N = 24;
  // Windows has no signals: there each child ends with its own code.
  auto killed = [](int i) { return !platform::IS_WINDOWS && i % 3 == 2; };
  // An end by signal is reported as the negated signal number, so `kill -9` gives -9. For i = 5
  // both loops expect -9 on POSIX; for i = 6 they expect 6 and 106. The separate ranges would show
  // a result handed to the wrong loop.
  auto expected = [&](int base, int i) { return killed(i) ? -9 : base + i; };
  auto wait_all = [&](int base, std::vector<int>& got) {
    asio::io_context io;
    for (int i = 0; i < N; ++i) {
      // `i` is captured by value because the coroutine bodies run inside io.run(), when the loop
      // variable is gone. The other captures outlive that call.
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            Spec spec;
            if (killed(i)) spec.argv = {"sh", "-c", "sleep 0.1; kill -9 $$"};
            else spec.argv = {child_program(), "--sleep", std::to_string(100 * (i % 4)), "--exit", std::to_string(base + i)};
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
  // 999 is a code no child here ends with, so a wait that never stored its result fails the
  // comparison. Each thread writes to its own vector, and both are read after the join.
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
  stdfs::path folder = dir.path() / fs::u8path("目录 a");
  stdfs::create_directory(folder);
  Spec spec;
  spec.argv = {child_program(), "--env", "ORV_X", "--out", "|", "--env", "ORV_Y", "--out", "|", "--cwd"};
  // ORV_Y is set but empty, so the output must hold two bars with nothing between them.
  spec.env = {{"ORV_X", "值 \"x\""}, {"ORV_Y", ""}};
  spec.cwd = folder;
  std::string out = run_sync(spec, 10s).out;
  // The last bar divides the printed variables from the folder that follows.
  std::size_t bar = out.rfind('|');
  EXPECT_EQ(out.substr(0, bar + 1), "值 \"x\"||");
  std::error_code ec;
  // Asks the file system whether both paths are the same folder, since the child may spell it
  // differently, through a symbolic link for example. With `ec`, a path that does not exist gives
  // false rather than an exception.
  EXPECT_TRUE(stdfs::equivalent(fs::u8path(out.substr(bar + 1)), folder, ec)) << out;
}

TEST(ProcessRun, AProgramIsFoundOnTheChildsOwnSearchPath) {
  testing::TempDir dir;
  stdfs::path name = platform::IS_WINDOWS ? "orvantis-test-child.exe" : "orvantis-test-child";
  stdfs::copy_file(fs::u8path(child_program()), dir.path() / name);
  stdfs::permissions(dir.path() / name, stdfs::perms::owner_all);
  Spec spec;
  // Found by its name alone, the suffix left out on Windows.
  spec.argv = {"orvantis-test-child", "--out", "found"};
  // This PATH is given to the child alone; the test's own environment is left as it is, so the
  // lookup has to go by `spec.env`.
  spec.env = {{"PATH", fs::utf8(dir.path())}};
  EXPECT_EQ(run_sync(spec, 10s).out, "found");
}

TEST(ProcessRun, MissingProgramIsReportedAsNotFound) {
  Spec spec;
  spec.argv = {"no-such-program-orvantis"};
  try {
    // A program that cannot be started is an exception, not an Outcome with some exit code; ENOENT
    // tells it apart from other failures to start.
    run_sync(spec, 1s);
    FAIL() << "expected an error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

TEST(ProcessRun, ANulByteAnywhereIsRefusedBeforeAnythingRuns) {
  testing::TempDir dir;
  stdfs::path marker = dir.path() / "ran";
  // The child writes its pid to `marker`, so the file's existence tells whether it ran.
  auto base = [&] {
    Spec s;
    s.argv = {child_program(), "--pid-to", fs::utf8(marker)};
    return s;
  };
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::function<void(Spec&)> spoil;
  };
  // The `s` suffix keeps the bytes after the NUL, where a plain literal would end at it. A C
  // string ends there too: the spoilt argument would shrink to the valid marker path, and the
  // child would run with something other than what the caller gave.
  const std::vector<Case> cases = {
      {"program", [](Spec& s) { s.argv[0] += "\0ignored"s; }},
      {"argument", [](Spec& s) { s.argv[2] += "\0; rm -rf x"s; }},
      {"environment name", [](Spec& s) { s.env = {{"A\0B"s, "v"}}; }},
      {"environment value", [](Spec& s) { s.env = {{"A", "v\0w"s}}; }},
      {"folder", [&](Spec& s) { s.cwd = fs::u8path(fs::utf8(dir.path()) + "\0/elsewhere"s); }},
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
  // Without this run, a missing marker above would prove nothing: it shows that the same command
  // does create the file when nothing is spoilt.
  run_sync(base(), 10s);
  EXPECT_TRUE(stdfs::exists(marker)) << "the unspoilt command runs";
}

TEST(ProcessRun, TimeOutKillsTheWholeGroup) {
  // A limit that comes before the shell has started its background child shows nothing,
  // so a loaded machine (Wine starts a program in seconds then) gets a longer one.
  for (std::chrono::milliseconds limit : platform::IS_WINDOWS ? std::vector{3000ms, 8000ms, 20000ms}
                                                              : std::vector{300ms, 2000ms, 8000ms}) {
    testing::TempDir dir;
    Spec spec;
    spec.argv = shell_with_background_sleeper(dir / "pid", true);
    Outcome o = run_sync(spec, limit);
    EXPECT_TRUE(o.timed_out);
    pid_t grandchild = read_pid(dir / "pid");
    // No pid means the limit struck too early, so the next, longer one is tried. The first round
    // that yields a pid decides the test.
    if (grandchild <= 0) continue;
    // The process watched is the shell's child, not the one run() started itself; killing the
    // shell alone would leave it sleeping.
    EXPECT_TRUE(testing::ends(grandchild));
    return;
  }
  ADD_FAILURE() << "the shell never started its background child within the limit";
}

TEST(ProcessRun, ABackgroundChildDoesNotHoldTheResult) {
  testing::TempDir dir;
  Spec spec;
  spec.argv = shell_with_background_sleeper(dir / "pid", false);
  // The sleeper inherits the shell's output and can hold the pipe open for its 100000 seconds. The
  // result therefore has to come with the shell's exit; waiting for the end of the output would
  // run into the limit.
  Outcome o = run_sync(spec, 20s);
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.out, platform::IS_WINDOWS ? "done\r\n" : "done\n");
  pid_t bg = read_pid(dir / "pid");
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(testing::alive(bg)) << "the background process keeps running";
  // Nothing else ends the sleeper, so the test has to.
  testing::end_process(bg);
}

TEST(ProcessRun, CancellationKillsTheGroupAndPassesThrough) {
  testing::TempDir dir;
  asio::io_context io;
  asio::cancellation_signal stop;
  Spec spec;
  spec.argv = shell_with_background_sleeper(dir / "pid", true);
  std::exception_ptr err;
  Outcome o;
  // The slot bound to the completion handler is what connects `stop` to the coroutine; without it
  // the emit below would reach nobody.
  asio::co_spawn(io, run(spec, 100s), asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, Outcome r) {
                   err = e;
                   o = std::move(r);
                 }));
  // The task is stopped once the shell has started its background child, however long a
  // loaded machine (or Wine) takes to get there.
  auto started = std::chrono::steady_clock::now();
  asio::steady_timer t(io);
  // Looks for the pid file every 20 ms and then emits once. It runs on the loop, the same thread
  // as the task it cancels. It refers to itself, the timer and `started` by reference, so all of
  // them must live until io.run() returns. After 60 seconds it cancels anyway, and the missing pid
  // fails the test further down.
  std::function<void()> poll = [&] {
    if (stdfs::exists(dir / "pid") || std::chrono::steady_clock::now() - started > 60s) {
      stop.emit(asio::cancellation_type::terminal);
      return;
    }
    t.expires_after(20ms);
    t.async_wait([&](auto) { poll(); });
  };
  poll();
  io.run();
  ASSERT_TRUE(err) << "the command ended by itself with " << o.exit_code << ", out " << o.out << ", err " << o.err;
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    EXPECT_TRUE(is_cancellation(e)) << e.what();
  }
  pid_t grandchild = read_pid(dir / "pid");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(testing::ends(grandchild));
}

}  // namespace
}  // namespace orvantis::process
