#include "platform/platform.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace orvantis::platform {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

TEST(Descriptors, EveryKindIsClosedOnExecAndNonBlockingOnlyWhenAsked) {
  PipeEnds pipe = make_pipe();
  struct Case {
    const char* name;
    int fd;
    bool nonblocking;
  } cases[] = {
      {"pipe, read end", pipe.read, false},
      {"pipe, write end", pipe.write, false},
      {"stream socket", open_socket(AF_INET, SOCK_STREAM), false},
      {"non-blocking stream socket", open_socket(AF_INET, SOCK_STREAM, true), true},
      {"datagram socket", open_socket(AF_INET, SOCK_DGRAM), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.fd, 0);
    EXPECT_TRUE(::fcntl(c.fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ((::fcntl(c.fd, F_GETFL) & O_NONBLOCK) != 0, c.nonblocking);
    ::close(c.fd);
  }
}

TEST(RandomBytes, FillsRequestsOfEverySizeIncludingThoseAboveOneCallOfTheSystem) {
  for (std::size_t n : {1u, 16u, 256u, 257u, 5000u}) {
    SCOPED_TRACE(n);
    // Bytes past the request stay as they were; two fills never agree.
    std::vector<unsigned char> a(n + 8, 0xAA), b(n + 8, 0xAA);
    random_bytes(a.data(), n);
    random_bytes(b.data(), n);
    EXPECT_EQ(std::vector<unsigned char>(a.begin() + n, a.end()), std::vector<unsigned char>(8, 0xAA));
    if (n >= 16) {
      EXPECT_NE(std::vector<unsigned char>(a.begin(), a.begin() + n), std::vector<unsigned char>(b.begin(), b.begin() + n));
      // The end of a long request is filled too, not just the first call's share.
      std::size_t tail_zero = 0;
      for (std::size_t i = n - 16; i < n; ++i) tail_zero += a[i] == 0xAA;
      EXPECT_LT(tail_zero, 16u);
    }
  }
}

TEST(ExecutablePath, NamesThisTestProgram) {
  std::error_code ec;
  EXPECT_EQ(executable_path(), stdfs::canonical(stdfs::path(ORVANTIS_BIN_DIR) / "platform_test", ec));
}

TEST(ModifiedTime, ReadsSecondsAndNanosecondsOfAStat) {
  stdfs::path p = stdfs::temp_directory_path() / ("orvantis-mtime-" + std::to_string(::getpid()));
  std::FILE* f = std::fopen(p.c_str(), "w");
  ASSERT_TRUE(f);
  std::fclose(f);
  timespec times[2] = {{1700000000, 0}, {1700000123, 456789000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  FileTime t = modified_time(st);
  EXPECT_EQ(t.seconds, 1700000123);
  EXPECT_EQ(t.nanoseconds, 456789000);
  stdfs::remove(p);
}

TEST(ThreadName, IsSetOnTheCallingThreadAndCutToWhatTheSystemKeeps) {
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {{"bridge", "bridge"}, {"a-rather-long-thread-name", "a-rather-long-t"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    std::thread([&] {
      set_thread_name(c.name);
      char buf[64] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen = buf;
    }).join();
    EXPECT_EQ(seen, c.want);
  }
}

// The signals are blocked here before any thread of the program exists, as the app
// blocks them in main, so that only the wait takes them.
class SignalWait : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
};

TEST_F(SignalWait, TakesASignalOfTheSetSentBeforeOrDuringTheWaitAndLeavesOthersPending) {
  struct Case {
    const char* name;
    std::function<void()> before;
    std::initializer_list<int> set;
    int want;
  } cases[] = {
      {"nothing arrives", [] {}, {SIGUSR2}, 0},
      {"sent before the wait", [] { ::kill(::getpid(), SIGUSR2); }, {SIGUSR2}, SIGUSR2},
      {"sent by another thread while waiting",
       [] {
         std::thread([] {
           std::this_thread::sleep_for(50ms);
           ::kill(::getpid(), SIGUSR2);
         }).detach();
       },
       {SIGUSR1, SIGUSR2}, SIGUSR2},
      // SIGUSR1 is not waited for: it stays pending for a later wait that asks for it.
      {"a signal outside the set", [] { ::kill(::getpid(), SIGUSR1); }, {SIGUSR2}, 0},
      {"the one left pending", [] {}, {SIGUSR1}, SIGUSR1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    EXPECT_EQ(wait_for_signal(c.set, c.want ? 20s : 100ms), c.want);
  }
}

}  // namespace
}  // namespace orvantis::platform
