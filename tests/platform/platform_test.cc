/*
 * Checks the platform layer by reading its results back through the system's own calls, such as
 * fcntl, stat and pthread_getname_np, rather than trusting what the layer reports. Most subjects
 * have one test for Windows and one for other systems, and the preprocessor picks which is built.
 * The descriptor, random-byte, file-time and thread-name cases stand alone. The signal cases work
 * on state of the whole process, so a signal left pending by one step is what a later step takes,
 * and their order matters.
 */
#include "platform/platform.h"
#include "support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#include <io.h>
#else
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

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

#if defined(_WIN32)
TEST(Descriptors, NoneIsInheritedAndSocketsAreNonBlockingOnlyWhenAsked) {
  PipeEnds pipe = make_pipe();
  auto inheritable = [](HANDLE h) {
    DWORD flags = 0;
    // EXPECT and not ASSERT, because a failed ASSERT returns without a value and this lambda has
    // to return a bool.
    EXPECT_TRUE(::GetHandleInformation(h, &flags));
    return (flags & HANDLE_FLAG_INHERIT) != 0;
  };
  for (int fd : {pipe.read, pipe.write}) {
    ASSERT_GE(fd, 0);
    // The pipe ends are C runtime descriptors, so the system handle behind each is looked up
    // first. The sockets below are system handles already, kept in an int, and need a cast alone.
    EXPECT_FALSE(inheritable(reinterpret_cast<HANDLE>(::_get_osfhandle(fd))));
    ::_close(fd);
  }
  for (bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking);
    int s = open_socket(AF_INET, SOCK_STREAM, nonblocking);
    ASSERT_GE(s, 0);
    EXPECT_FALSE(inheritable(reinterpret_cast<HANDLE>(static_cast<SOCKET>(s))));
    // A non-blocking socket's connect to a closed port returns at once with "would block".
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&to), sizeof to);
    // The error code must be read straight after connect, before another socket call can replace
    // it. The blocking socket's result is not checked, since it depends on what the machine does
    // with that port.
    if (nonblocking) EXPECT_TRUE(rc != 0 && ::WSAGetLastError() == WSAEWOULDBLOCK);
    ::closesocket(static_cast<SOCKET>(s));
  }
}
#else
// The table opens its descriptors while it is being built, so a failed open shows up as a negative
// fd in its own row, and the trace names the kind.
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
    // Close-on-exec is a descriptor flag, read with F_GETFD; non-blocking is a file status flag,
    // read with F_GETFL. Asking one call for the other's flag would test an unrelated bit.
    EXPECT_TRUE(::fcntl(c.fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ((::fcntl(c.fd, F_GETFL) & O_NONBLOCK) != 0, c.nonblocking);
    ::close(c.fd);
  }
}
#endif

TEST(RandomBytes, FillsRequestsOfEverySizeIncludingThoseAboveOneCallOfTheSystem) {
  // 256 and 257 lie on either side of a boundary, and 5000 needs many pieces of that size. A fill
  // that stopped after its first piece would pass at 256 and fail at the larger sizes.
  for (std::size_t n : {1u, 16u, 256u, 257u, 5000u}) {
    SCOPED_TRACE(n);
    // Bytes past the request stay as they were; two fills never agree.
    std::vector<unsigned char> a(n + 8, 0xAA), b(n + 8, 0xAA);
    random_bytes(a.data(), n);
    random_bytes(b.data(), n);
    EXPECT_EQ(std::vector<unsigned char>(a.begin() + n, a.end()), std::vector<unsigned char>(8, 0xAA));
    // Short fills can agree by chance: two single random bytes do so once in 256 times. From 16
    // bytes on, a match is too unlikely to happen in practice.
    if (n >= 16) {
      EXPECT_NE(std::vector<unsigned char>(a.begin(), a.begin() + n), std::vector<unsigned char>(b.begin(), b.begin() + n));
      // The end of a long request is filled too, not just the first call's share.
      std::size_t tail_zero = 0;
      // Counts bytes that still hold the 0xAA filler, not zeros. For n = 5000 it looks at bytes
      // 4984 to 4999. A random byte may happen to be 0xAA, so a few matches are accepted; all 16
      // would mean that the end was left untouched.
      for (std::size_t i = n - 16; i < n; ++i) tail_zero += a[i] == 0xAA;
      EXPECT_LT(tail_zero, 16u);
    }
  }
}

TEST(ExecutablePath, NamesThisTestProgram) {
  std::string name = IS_WINDOWS ? "platform_test.exe" : "platform_test";
  std::error_code ec;
  // Compares the files themselves, not the spelling of their paths, so a link or another form of
  // the same path still passes. With the error code given, a missing file yields false and fails
  // the check instead of throwing.
  EXPECT_TRUE(stdfs::equivalent(executable_path(), stdfs::path(orvantis::testing::bin_dir()) / name, ec)) << executable_path();
  EXPECT_TRUE(executable_path().is_absolute());
}

#if defined(_WIN32)
TEST(ModifiedTime, ReadsTheWholeSecondsOfAStat) {
  stdfs::path p = stdfs::temp_directory_path() / ("orvantis-mtime-" + std::to_string(::GetCurrentProcessId()));
  { std::FILE* f = ::_wfopen(p.c_str(), L"w"); ASSERT_TRUE(f); std::fclose(f); }
  // The extra 456 ms must not show up in the result: this stat holds whole seconds, so the
  // nanoseconds are expected to be 0.
  auto when = std::chrono::sys_seconds(std::chrono::seconds(1700000123)) + std::chrono::milliseconds(456);
  // The file clock may count from another starting point than the system clock, so the time is
  // converted before it is set.
  stdfs::last_write_time(p, std::chrono::file_clock::from_sys(when));
  struct stat st {};
  ASSERT_EQ(::wstat(p.c_str(), &st), 0);
  FileTime t = modified_time(st);
  EXPECT_EQ(t.seconds, 1700000123);
  EXPECT_EQ(t.nanoseconds, 0);
  stdfs::remove(p);
}
#else
TEST(ModifiedTime, ReadsSecondsAndNanosecondsOfAStat) {
  stdfs::path p = stdfs::temp_directory_path() / ("orvantis-mtime-" + std::to_string(::getpid()));
  std::FILE* f = std::fopen(p.c_str(), "w");
  ASSERT_TRUE(f);
  std::fclose(f);
  // The first entry is the access time, the second the modification time. They differ by 123
  // seconds, so reading the wrong one would fail the test.
  timespec times[2] = {{1700000000, 0}, {1700000123, 456789000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  FileTime t = modified_time(st);
  EXPECT_EQ(t.seconds, 1700000123);
  EXPECT_EQ(t.nanoseconds, 456789000);
  stdfs::remove(p);
}
#endif

#if defined(_WIN32)
TEST(ThreadName, IsSetOnTheCallingThreadWhole) {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Looked up at run time, so that the test program still loads on a system whose kernel32 lacks
  // the function; the test is then skipped.
  auto get = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (!get) GTEST_SKIP() << "this system keeps no thread names";
  for (const char* name : {"bridge", "a-rather-long-thread-name", "桥"}) {
    SCOPED_TRACE(name);
    std::string seen;
    // The name is set on a short-lived thread, which leaves the test's own thread as it was. The
    // join comes before `seen` is read, so the two threads never touch it at once.
    std::thread([&] {
      set_thread_name(name);
      PWSTR desc = nullptr;
      if (SUCCEEDED(get(::GetCurrentThread(), &desc)) && desc) {
        seen = narrow(desc);
        ::LocalFree(desc);
      }
    }).join();
    EXPECT_EQ(seen, name);
  }
}
#else
TEST(ThreadName, IsSetOnTheCallingThreadAndCutToWhatTheSystemKeeps) {
  struct Case {
    const char* name;
    // Linux keeps 16 bytes for a thread name including the closing zero, so 15 characters remain:
    // "a-rather-long-thread-name" becomes "a-rather-long-t".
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

#endif

#if defined(_WIN32)
// The console's control events stand for the signals: Ctrl+Break is SIGTERM. An event
// goes to every process on the console, this one included.
TEST(SignalWait, TakesAConsoleEventSentBeforeOrDuringTheWaitAndLeavesOthersPending) {
  wait_for_signal({SIGTERM}, 0ms);  // the handler is in place from the first wait on
  // Run without a console (output to a pipe), the test makes one of its own.
  if (!::GetConsoleWindow() && !::AttachConsole(ATTACH_PARENT_PROCESS)) ::AllocConsole();
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) GTEST_SKIP() << "no console to send an event on";
  // The event is already under way here. This wait must run out without consuming it, or the next
  // one would find nothing.
  EXPECT_EQ(wait_for_signal({SIGINT}, 200ms), 0) << "Ctrl+Break is not Ctrl+C";
  EXPECT_EQ(wait_for_signal({SIGINT, SIGTERM}, 20s), SIGTERM);
  EXPECT_EQ(wait_for_signal({SIGTERM}, 100ms), 0) << "taken once";
  std::thread([] {
    // The pause lets the wait below begin first, so this covers an event that arrives during a
    // wait.
    std::this_thread::sleep_for(50ms);
    ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0);
  }).detach();
  EXPECT_EQ(wait_for_signal({SIGTERM}, 20s), SIGTERM);
}
#else
// The signals are blocked here before any thread of the program exists, as the app
// blocks them in main, so that only the wait takes them.
class SignalWait : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. Unblocked, either signal would end the process
  // by default. Threads started later inherit the mask, so a signal sent to the process stays
  // pending until a wait takes it.
  static void SetUpTestSuite() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
};

// The rows run in order and depend on it: the fourth leaves SIGUSR1 pending, and the last takes it
// without sending anything.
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
    // A row that expects a signal may wait up to 20 s, which a slow machine may need, but it
    // returns as soon as the signal comes. A row that expects 0 has to sit out its whole wait, so
    // that one is short.
    EXPECT_EQ(wait_for_signal(c.set, c.want ? 20s : 100ms), c.want);
  }
}
#endif

#if !defined(_WIN32)
// The profile that macOS's sandbox-exec reads: the paths inside it are strings of its
// Scheme syntax, where a backslash or a double quote would end or bend the string.
TEST(SeatbeltProfile, QuotesEveryPathAndRefusesTcpOnlyWhenAsked) {
  Confinement c;
  // The last path contains a bracket, a line break and the text of a rule. With its quotes
  // escaped, all of it stays inside one string and adds no rule to the profile.
  c.writable = {"/Users/a b/工作 (1)", R"(/tmp/say "hi")", R"(/tmp/back\slash)", "/tmp/x)\n(allow file-write* (subpath \"/\"))"};
  std::string p = seatbelt_profile(c);
  EXPECT_EQ(p,
            "(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write*\n"
            "  (subpath \"/Users/a b/工作 (1)\")\n"
            "  (subpath \"/tmp/say \\\"hi\\\"\")\n"
            "  (subpath \"/tmp/back\\\\slash\")\n"
            "  (subpath \"/tmp/x)\n(allow file-write* (subpath \\\"/\\\"))\")\n"
            "  (literal \"/dev/null\")\n  (literal \"/dev/tty\")\n  (literal \"/dev/ptmx\")\n"
            "  (literal \"/dev/dtracehelper\")\n  (regex #\"^/dev/ttys[0-9]+$\"))\n");
  c.network = false;
  std::string closed = seatbelt_profile(c);
  // Turning the network off must leave the file rules exactly as they were and add its two lines
  // after them.
  EXPECT_TRUE(closed.starts_with(p));
  EXPECT_EQ(closed.substr(p.size()), "(deny network-outbound (remote tcp))\n(deny network-bind (local tcp))\n");
}
#endif

}  // namespace
}  // namespace orvantis::platform
