/*
 * Runs real commands through LocalTools and compares the whole result text: the exit code, then
 * stdout, then a [stderr] part, or the message of the ToolError thrown instead. Most tests walk a
 * table of commands in a fresh temporary workspace. Where processes must end or survive, the
 * command writes their ids to files there, and the test reads them back once they are filled.
 * LiveOutput is fed by hand, and its callback gathers the parts while an io_context runs. The
 * cases for cmd.exe at the end are built on Windows only.
 */
#include "agent/tools/tools.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.h"
#include "common/fs.h"
#include "helpers.h"
#include "platform/platform.h"
#include "support.h"

namespace orvantis::tools {
namespace {

using testing::TempDir;

// A ToolError thrown inside the coroutine comes out of this call, which the refusal tests rely on.
std::string run(const LocalTools& tools, const std::string& cmd, const std::string& cwd = ".") {
  return testing::run_sync(tools.run_command(cmd, cwd));
}

// stoi stops at the line end that echo writes, but throws on empty text, so the id must have been
// written before this is called.
pid_t read_pid(const stdfs::path& p) { return std::stoi(testing::slurp(p)); }

// Runs `cmd`, which starts a background child that writes its id to bg.pid and then
// waits, and checks that the time limit ends that child too. A limit that comes before
// the child has started shows nothing (a loaded machine, or Wine, can take seconds to
// start a program), so the next, longer one is tried.
void expect_time_limit_ends_what_it_started(const std::string& cmd, std::initializer_list<int> limits) {
  for (int limit : limits) {
    // A new folder for each limit, so that a bg.pid left by a shorter try cannot be taken for this
    // one's.
    TempDir ws;
    LocalTools tools(ws.path(), "restricted", limit);
    // Compared whole: what the command printed before the limit is not part of the result.
    EXPECT_EQ(run(tools, cmd), "命令超时（" + std::to_string(limit) + " 秒），已终止");
    // The shell creates bg.pid before echo writes to it, so the file can exist and still be empty.
    if (!stdfs::exists(ws / "bg.pid") || testing::slurp(ws / "bg.pid").empty()) continue;
    EXPECT_TRUE(testing::ends(read_pid(ws / "bg.pid")));
    return;
  }
  ADD_FAILURE() << "the command never started its background child within the limit";
}

// The commands of most cases here are for a POSIX shell; those for cmd.exe follow at the end.
#define SKIP_WITHOUT_POSIX_SHELL() \
  if (platform::IS_WINDOWS) GTEST_SKIP() << "a command for a POSIX shell; cmd.exe has its own cases"

TEST(RunCommand, RefusesDeniedCommandsBeforeAnythingElse) {
  struct Case {
    std::string cmd;
    const char* refused_by;  // nullptr: allowed
  };
  // A pattern matches anywhere in the text and in any letter case: "echo reboot" is refused for
  // "reboot", and "RM -RF /" for "rm -rf /". "rm -rf build" has no slash after the blank and
  // passes.
  std::vector<Case> cases = {
      {"rm -rf build", nullptr},
      {"rm -rf /tmp/build", "rm -rf /"},
      {"rm -rf ~/old", "rm -rf ~"},
      {"echo reboot", "reboot"},
      {"RM -RF /", "rm -rf /"},
      {"rm -fr /", nullptr},
      {"DEL /F /S /Q C:\\Windows", "del /f /s /q c:\\"},
      {"dd if=/dev/zero of=x", "dd if="},
  };
  TempDir ws;
  LocalTools tools(ws.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    // The folder does not exist: a refusal must still name the pattern, not the folder.
    try {
      // An allowed command gets past the patterns and then fails on the missing folder, so each
      // row must throw and none of these commands is run.
      run(tools, c.cmd, "missing");
      ADD_FAILURE() << "ran";
    } catch (const ToolError& e) {
      EXPECT_EQ(e.message(), c.refused_by ? std::string("命令被安全策略拒绝：") + c.refused_by : "目录不存在：missing");
    }
  }
}

TEST(NulByte, IsRefusedAtEveryEntryInsteadOfCuttingTheText) {
  SKIP_WITHOUT_POSIX_SHELL();
  using namespace std::string_literals;
  TempDir ws;
  // ok.sh really exists, so a path cut at its NUL would run it and leave ran-file behind.
  testing::write(ws.path() / "ok.sh", "touch ran-file");
  LocalTools tools(ws.path());
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string want;
  };
  // The s suffix builds each std::string with its full length; a plain literal would end at the \0
  // and the test would pass in harmless text. Each command touches a file of its own, so the check
  // at the end can tell which one ran.
  const std::vector<Case> cases = {
      {"command", [&] { run(tools, "touch ran-a\0; touch ran-b"s); },
       "命令里含有 NUL 字符（\\0），已拒绝执行：系统会在那里截断命令。"},
      {"command folder", [&] { run(tools, "touch ran-c", ".\0/x"s); }, "目录名里含有 NUL 字符（\\0），已拒绝执行。"},
      {"file to run", [&] { testing::run_sync(tools.run_file("ok.sh\0.txt"s)); },
       "文件路径里含有 NUL 字符（\\0），已拒绝运行。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "ran";
    } catch (const ToolError& e) {
      EXPECT_EQ(e.message(), c.want);
    }
  }
  // Through the model's tool call, as JSON's \u0000 arrives.
  Json args = Json::parse(R"({"cmd": "touch ran-d\u0000; touch ran-e"})");
  // Unlike run_command, dispatch does not throw here: it returns the ToolError's message as text
  // with a prefix.
  EXPECT_EQ(testing::run_sync(tools.dispatch("run_command", args)),
            "执行失败：命令里含有 NUL 字符（\\0），已拒绝执行：系统会在那里截断命令。");
  for (const char* f : {"ran-a", "ran-b", "ran-c", "ran-d", "ran-e", "ran-file"}) EXPECT_FALSE(stdfs::exists(ws.path() / f)) << f;
}

TEST(RunCommand, BuildsTheResultFromExitCodeAndNonBlankOutputs) {
  SKIP_WITHOUT_POSIX_SHELL();
  TempDir ws;
  std::string wide;
  // 中 takes three bytes in UTF-8, so the file has 90000 bytes. The expected 24000 characters are
  // 72000 bytes, which tells a limit in characters from one in bytes.
  for (int i = 0; i < 30000; ++i) wide += "中";
  testing::write(ws / "wide.txt", wide);
  std::string cut;
  for (int i = 0; i < 24000; ++i) cut += "中";

  struct Case {
    const char* name;
    std::string cmd;
    std::string want;
  };
  // The [stderr] heading brings its own line break in front, so " out \n" is followed by an empty
  // line. In the U+FFFD row the literal is split before b, because a hex escape would take the b
  // as another digit. Death by signal 9 is reported as -9.
  std::vector<Case> cases = {
      {"silent success", "true", "退出码 0"},
      {"stderr only", "echo oops >&2; exit 1", "退出码 1\n[stderr]\noops\n"},
      {"both streams untrimmed", "echo ' out '; echo err >&2", "退出码 0\n out \n\n[stderr]\nerr\n"},
      {"white space only is dropped", "printf '  \\n\\t\\n'; printf ' \\n' >&2", "退出码 0"},
      {"invalid bytes become U+FFFD", "printf 'a\\377b'", "退出码 0\na\xEF\xBF\xBD" "b"},
      {"cut to 24000 characters", "cat wide.txt", "退出码 0\n" + cut},
      {"marker variable", "echo $ORVANTIS", "退出码 0\n1\n"},
      {"killed by a signal", "kill -9 $$", "退出码 -9"},
  };
  LocalTools tools(ws.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(tools, c.cmd), c.want);
  }
}

TEST(RunCommand, AFloodIsCutWhileReadAndGivesTheSameResultAsTheWholeOutput) {
  SKIP_WITHOUT_POSIX_SHELL();
  // Far more than is kept: the result is what cutting the whole output would give, and
  // the live listener hears every byte.
  std::string emoji;
  // One character of four bytes, so the kept 24000 characters fill 96000 bytes, while the command
  // prints 30000 of them, or 120000 bytes.
  for (int i = 0; i < 24000; ++i) emoji += "\xF0\x9F\x98\x80";
  struct Case {
    const char* name;
    std::string cmd;
    std::string want;
    std::uint64_t bytes;  // what the listener hears on stdout
  };
  // The last two rows differ only in what follows 200000 blanks. An x past the kept part still
  // makes the stream count as not blank, so 24000 blanks are shown; without it the stream is
  // dropped. That must be decided on the whole output, not on the kept part. The x and its line
  // end make 200002 bytes.
  std::vector<Case> cases = {
      {"10 MB of ASCII", "head -c 10000000 /dev/zero | tr '\\0' x", "退出码 0\n" + std::string(24000, 'x'), 10000000},
      {"four-byte characters up to the kept edge", "for i in $(seq 30000); do printf '\\360\\237\\230\\200'; done",
       "退出码 0\n" + emoji, 120000},
      {"blanks, then text past the kept part", "head -c 200000 /dev/zero | tr '\\0' ' '; echo x",
       "退出码 0\n" + std::string(24000, ' '), 200002},
      {"only blanks, far past the kept part", "head -c 200000 /dev/zero | tr '\\0' ' '", "退出码 0", 200000},
  };
  TempDir ws;
  LocalTools tools(ws.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t heard = 0;
    // The flag is true for stderr, so only stdout is counted.
    std::string got = testing::run_sync(tools.run_command(c.cmd, ".", [&](bool err, std::string_view b) {
      if (!err) heard += b.size();
    }));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(heard, c.bytes);
  }
}

TEST(LiveOutput, DecodesEachStreamWholeAndKeepsTheOrder) {
  asio::io_context io;
  std::vector<std::pair<std::string, std::string>> got;  // stream, text
  std::uint64_t skipped = 0;
  // Each call brings a batch of parts in order, and `s` is the amount passed over.
  LiveOutput live(io.get_executor(), [&](Json parts, std::uint64_t s) {
    skipped += s;
    for (const Json& p : parts) got.emplace_back(p["stream"], p["text"]);
  });
  // "中" split across reads, with the other stream's output in between.
  live.feed(false, "a\xE4\xB8");
  live.feed(true, "e1 ");
  // \xAD completes the 中 begun in the first read. Its first two bytes were held back, which is why
  // "a" goes out alone and 中 comes after "e1 ".
  live.feed(false, "\xAD" "b");
  live.feed(true, "e2\xFF");
  live.finish();
  // Text fed after finish is no longer sent to the callback, but it still counts in the sizes
  // below.
  live.feed(false, "after the end");
  io.run();
  std::vector<std::pair<std::string, std::string>> want = {
      {"stdout", "a"}, {"stderr", "e1 "}, {"stdout", "中b"}, {"stderr", "e2\xEF\xBF\xBD"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(skipped, 0u);
  // a, 中 and b are 1 + 3 + 1 = 5 bytes but 3 characters; the 13 are "after the end". The summary
  // counts bytes: 5 + 13 = 18 for stdout and 3 + 3 = 6 for stderr.
  EXPECT_EQ(live.bytes(false), 5u + 13u);
  EXPECT_EQ(live.chars(false), 3u + 13u);
  EXPECT_EQ(live.summary().dump(), R"({"sizes":{"stdout":18,"stderr":6},"cut":[]})");
}

TEST(LiveOutput, AFloodSendsItsLatestPartAndCountsWhatWasPassedOver) {
  asio::io_context io;
  std::string text;
  std::uint64_t skipped = 0;
  int flushes = 0;
  LiveOutput live(io.get_executor(), [&](Json parts, std::uint64_t s) {
    ++flushes;
    skipped += s;
    for (const Json& p : parts) text += p["text"].get<std::string>();
  });
  std::string chunk(65536, 'y');
  // The io_context is not running during these feeds, so nothing can be sent in between and all of
  // it falls into one batch.
  for (int i = 0; i < 100; ++i) live.feed(false, chunk);
  live.feed(false, "end");
  live.finish();
  io.run();
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(text.size(), LIVE_BATCH);
  // The batch is the end of the flood: the last y, then "end".
  EXPECT_EQ(text.substr(text.size() - 4), "yend");
  // Sent and skipped must add up to all that was fed, 6553600 + 3. With ASCII, bytes and
  // characters are the same number.
  EXPECT_EQ(skipped + text.size(), 100u * 65536 + 3);
  EXPECT_EQ(live.summary()["cut"], Json::array({"stdout"}));
}

TEST(RunCommand, RunsInTheGivenFolderOnceItExists) {
  SKIP_WITHOUT_POSIX_SHELL();
  TempDir ws;
  LocalTools tools(ws.path());
  // The message is checked inside and the error thrown on, so that EXPECT_THROW can check its type
  // as well.
  EXPECT_THROW(
      {
        try {
          run(tools, "pwd", "sub");
        } catch (const ToolError& e) {
          EXPECT_EQ(e.message(), "目录不存在：sub");
          throw;
        }
      },
      ToolError);
  testing::write(ws / "sub/file", "");
  // The path exists but is a file, which is refused like a missing folder.
  EXPECT_THROW(run(tools, "pwd", "sub/file"), ToolError);
  EXPECT_EQ(run(tools, "pwd", "sub"), "退出码 0\n" + (ws / "sub").string() + "\n");
}

TEST(RunCommand, TimeLimitEndsTheCommandAndWhatItStarted) {
  SKIP_WITHOUT_POSIX_SHELL();
  // The last sleep keeps the shell itself busy past the limit, and 30 seconds is more than the
  // longest limit, so neither sleep can end by itself first.
  expect_time_limit_ends_what_it_started("sleep 30 & echo $! > bg.pid; echo lost; sleep 30", {2, 8, 20});
}

TEST(RunCommand, BackgroundProcessDoesNotHoldTheResult) {
  SKIP_WITHOUT_POSIX_SHELL();
  TempDir ws;
  LocalTools tools(ws.path(), "restricted", 20);
  // The background sleep inherits the command's stdout. Waiting for that stream to close would
  // take 100 seconds and give the timeout text at 20 instead.
  EXPECT_EQ(run(tools, "sleep 100 & echo $! > bg.pid; echo started"), "退出码 0\nstarted\n");
  pid_t bg = read_pid(ws / "bg.pid");
  EXPECT_TRUE(testing::alive(bg));
  // The command left it running on purpose, so the test has to end it.
  testing::end_process(bg);
}

TEST(RunCommand, StoppingTheTaskKillsTheCommandAndItsChildren) {
  SKIP_WITHOUT_POSIX_SHELL();
  TempDir ws;
  LocalTools tools(ws.path());
  asio::io_context io;
  asio::cancellation_signal stop;
  std::exception_ptr failure;
  bool finished = false;
  // sh.pid is written after bg.pid, so once it has content both ids can be read.
  asio::co_spawn(io, tools.dispatch("run_command", {{"cmd", "sleep 100 & echo $! > bg.pid; echo $$ > sh.pid; sleep 100"}}),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, std::string) {
                   failure = e;
                   finished = true;
                 }));
  // Stop the task once the command has started both sleeps.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io);
        while (!stdfs::exists(ws / "sh.pid") || testing::slurp(ws / "sh.pid").empty()) {
          // Waits on a timer instead of sleeping: the same thread runs the io_context that drives
          // the command, and blocking it would hold up both.
          t.expires_after(std::chrono::milliseconds(10));
          co_await t.async_wait(asio::use_awaitable);
        }
        stop.emit(asio::cancellation_type::terminal);
      },
      asio::detached);
  io.run();

  ASSERT_TRUE(finished);
  // Must be an ASSERT, since rethrowing an empty exception_ptr is not allowed.
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // A stop leaves dispatch as an exception; it is not turned into result text as a ToolError is.
    EXPECT_TRUE(is_cancellation(e)) << e.what();
  }
  EXPECT_TRUE(testing::ends(read_pid(ws / "sh.pid")));
  EXPECT_TRUE(testing::ends(read_pid(ws / "bg.pid")));
}

#if defined(_WIN32)
// The tests' own small child program (tests/support/child.cc), quoted for cmd.exe.
std::string child() {
  // An absolute path, because the command runs in the workspace and not in the folder of the
  // tests. The quotes keep a path with blanks in one piece.
  return "\"" + fs::utf8(stdfs::absolute(fs::u8path(orvantis::testing::bin_dir()) / "orvantis-test-child.exe").make_preferred()) + "\"";
}

TEST(RunCommandCmd, TheCommandReachesCmdWholeAndItsResultIsBuiltTheSameWay) {
  TempDir ws;
  stdfs::create_directory(ws / "sub");
  struct Case {
    const char* name;
    std::string cmd, cwd, want;
  };
  // No blank stands before & or >, because cmd's echo would print it. echo ends its lines with
  // \r\n, while the child's --out text comes back without a line end.
  const std::vector<Case> cases = {
      {"silent success", "rem nothing", ".", "退出码 0"},
      {"non-zero exit, stderr only", "echo oops>&2& exit /b 7", ".", "退出码 7\n[stderr]\noops\r\n"},
      {"commands joined with &", "echo a& echo b", ".", "退出码 0\na\r\nb\r\n"},
      {"marker variable", "echo %ORVANTIS%", ".", "退出码 0\n1\r\n"},
      // Quotes, blanks, & and Chinese pass through cmd to the program as written.
      {"quotes, blanks, & and Chinese", child() + " --out \"a  \\\"q\\\" & 中文\"", ".", "退出码 0\na  \"q\" & 中文"},
      {"the given folder", "cd", "sub", "退出码 0\n" + fs::utf8(ws / "sub") + "\r\n"},
  };
  LocalTools tools(ws.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(tools, c.cmd, c.cwd), c.want);
  }
}

TEST(RunCommandCmd, TimeLimitEndsTheCommandAndWhatItStarted) {
  // start takes its first quoted argument as a window title, so the empty pair of quotes keeps the
  // quoted program path from being read as one.
  expect_time_limit_ends_what_it_started(
      "start /b \"\" " + child() + " --pid-to bg.pid --sleep 100000 & " + child() + " --sleep 100000", {3, 8, 20});
}
#endif

}  // namespace
}  // namespace orvantis::tools
