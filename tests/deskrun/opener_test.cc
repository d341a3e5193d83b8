#include "deskrun/opener.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support.h"

namespace orvantis::deskrun {
namespace {

std::string read_when_written(const std::filesystem::path& file) {
  // The started program is not waited for: its report is read once it has been moved
  // into place whole.
  for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Opener, StartedProgramGetsNullStreamsDefaultSignalsAndAGroupOfItsOwn) {
  // What the launcher holds (blocked interrupts, ignored SIGPIPE) must not reach a browser.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto previous_pipe = signal(SIGPIPE, SIG_IGN);

  testing::TempDir dir;
  std::filesystem::path report = dir.path() / "report";
  // The shell's own descriptors, signal sets and group, one per line, written whole.
  std::string script =
      "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); c=$(readlink /proc/$$/fd/2);"
      " { echo \"$a\"; echo \"$b\"; echo \"$c\"; grep -E '^(SigBlk|SigIgn):' /proc/$$/status | cut -f2;"
      "   cut -d' ' -f5 /proc/$$/stat; echo $$; } > \"$1.part\"; mv \"$1.part\" \"$1\"";
  bool started = start_program({"sh", "-c", script, "sh", report.string()});

  signal(SIGPIPE, previous_pipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(started);

  std::string got = read_when_written(report);
  std::istringstream in(got);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 7u) << got;
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(lines[fd], "/dev/null") << "descriptor " << fd;
  unsigned long long blocked = std::stoull(lines[3], nullptr, 16), ignored = std::stoull(lines[4], nullptr, 16);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) {
    EXPECT_FALSE(blocked >> (sig - 1) & 1) << "signal " << sig << " still blocked";
    EXPECT_FALSE(ignored >> (sig - 1) & 1) << "signal " << sig << " still ignored";
  }
  EXPECT_EQ(lines[5], lines[6]) << "a process group of its own";
}

TEST(Opener, AProgramThatCannotBeStartedIsFalse) {
  EXPECT_FALSE(start_program({}));
  EXPECT_FALSE(start_program({"orvantis-no-such-program-here"}));
  EXPECT_FALSE(start_program({"/nonexistent/folder/browser", "http://127.0.0.1:1/"}));
}

}  // namespace
}  // namespace orvantis::deskrun
