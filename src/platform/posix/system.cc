// The portable implementation of the small calls: POSIX where POSIX has the call, and
// the few places where macOS spells it its own way marked as such. Close-on-exec is set
// with fcntl right after the descriptor is made; the spawn closes every descriptor but
// the standard streams anyway, so the short window between the two calls is harmless to
// the programs we start.
#include "platform/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <sys/random.h>
#endif

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace orvantis::platform {

namespace {

void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace

PipeEnds make_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  set_cloexec(fds[0]);
  set_cloexec(fds[1]);
  return {fds[0], fds[1]};
}

int open_socket(int domain, int type, bool nonblocking) {
  int s = ::socket(domain, type, 0);
  if (s < 0) return -1;
  set_cloexec(s);
  if (nonblocking) ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
  return s;
}

// Without sigtimedwait (macOS has none), one thread of ours takes the signals with
// sigwait, which waits without a time limit, and marks each as caught; a caller waits on
// the marks with a time limit. A signal caught while nobody asks for it stays marked, as
// it would stay pending for sigtimedwait, until a wait that asks for it. The thread
// waits for every signal any caller has asked for; when a caller asks for a new one, the
// thread is woken by a signal sent to it alone and takes up the larger set.
namespace {

constexpr int WAKE = SIGURG;  // ignored by default, and sent only to the catcher thread

struct Catcher {
  std::mutex lock;
  std::condition_variable arrived;
  sigset_t wanted;
  bool caught[NSIG] = {};
  pthread_t thread{};
  bool running = false;
};

Catcher& catcher() {
  static Catcher* c = new Catcher;  // never destroyed, like its thread
  return *c;
}

void catch_signals() {
  Catcher& c = catcher();
  for (;;) {
    sigset_t set;
    {
      std::lock_guard g(c.lock);
      set = c.wanted;
    }
    sigaddset(&set, WAKE);
    int sig = 0;
    if (::sigwait(&set, &sig) != 0 || sig == WAKE) continue;
    std::lock_guard g(c.lock);
    if (sig > 0 && sig < NSIG) c.caught[sig] = true;
    c.arrived.notify_all();
  }
}

}  // namespace

int wait_for_signal(std::initializer_list<int> signals, std::chrono::milliseconds limit) {
  Catcher& c = catcher();
  std::unique_lock g(c.lock);
  bool grown = false;
  if (!c.running) sigemptyset(&c.wanted);
  for (int s : signals) {
    if (!sigismember(&c.wanted, s)) {
      sigaddset(&c.wanted, s);
      grown = true;
    }
  }
  if (!c.running) {
    // The thread is made with every signal blocked; sigwait takes only those it asks for.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread t(catch_signals);
    c.thread = t.native_handle();
    t.detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    c.running = true;
  } else if (grown) {
    ::pthread_kill(c.thread, WAKE);
  }
  int got = 0;
  auto take = [&] {
    for (int s : signals) {
      if (s > 0 && s < NSIG && c.caught[s]) {
        c.caught[s] = false;
        got = s;
        return true;
      }
    }
    return false;
  };
  c.arrived.wait_for(g, limit, take);
  return got;
}

void random_bytes(void* out, std::size_t n) {
  // getentropy hands out at most 256 bytes per call.
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    std::size_t step = n < 256 ? n : 256;
    if (::getentropy(p, step) != 0) throw std::system_error(errno, std::generic_category(), "getentropy");
    p += step;
    n -= step;
  }
}

std::filesystem::path executable_path() {
  std::error_code ec;
#if defined(__APPLE__)
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) return {};
  std::filesystem::path exe = std::filesystem::canonical(buf, ec);
#else
  // Other systems with a /proc (Linux, and the BSDs that mount one) name it there.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
  return ec ? std::filesystem::path() : exe;
}

void set_thread_name(const char* name) {
  char cut[16] = {};  // Linux keeps 15 bytes and the terminator; macOS takes more, but one rule is enough
  for (std::size_t i = 0; i < sizeof cut - 1 && name[i]; ++i) cut[i] = name[i];
#if defined(__APPLE__)
  ::pthread_setname_np(cut);  // names only the calling thread
#elif defined(__GLIBC__)
  ::pthread_setname_np(::pthread_self(), cut);
#else
  (void)cut;
#endif
}

FileTime modified_time(const struct stat& st) {
#if defined(__APPLE__)
  return {static_cast<std::int64_t>(st.st_mtimespec.tv_sec), st.st_mtimespec.tv_nsec};
#else
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
#endif
}

int open_beneath(int root_fd, const char* rel, int flags, unsigned mode) {
  (void)root_fd, (void)rel, (void)flags, (void)mode;
  errno = ENOSYS;
  return -1;
}

// No system call makes a process the reaper of its orphans here; they go to init.
void adopt_orphans() {}
std::vector<long> own_children() { return {}; }

}  // namespace orvantis::platform
