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
#include <deque>
#include <map>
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

// Without sigtimedwait (macOS has none), a thread of ours takes the signals with
// sigwait, which blocks without a time limit, and hands each to the waiting caller
// through a queue. A signal that arrives while nobody waits stays in the queue, as it
// would stay pending for sigtimedwait.
namespace {

struct Catcher {
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<int> caught;
};

// One catcher, with its thread, per set of signals asked for.
Catcher& catcher_for(const sigset_t& set, const std::string& key) {
  static std::mutex lock;
  static auto* catchers = new std::map<std::string, Catcher*>;  // never destroyed, like their threads
  std::lock_guard g(lock);
  Catcher*& c = (*catchers)[key];
  if (!c) {
    c = new Catcher;
    Catcher* me = c;
    // The thread is made with every signal blocked; sigwait takes only those of `set`.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([me, set] {
      for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) continue;
        std::lock_guard g(me->lock);
        me->caught.push_back(sig);
        me->arrived.notify_all();
      }
    }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  return *c;
}

}  // namespace

int wait_for_signal(std::initializer_list<int> signals, std::chrono::milliseconds limit) {
  sigset_t set;
  sigemptyset(&set);
  std::string key;
  for (int s : signals) {
    sigaddset(&set, s);
    key += std::to_string(s) + ",";
  }
  Catcher& c = catcher_for(set, key);
  std::unique_lock g(c.lock);
  if (!c.arrived.wait_for(g, limit, [&] { return !c.caught.empty(); })) return 0;
  int sig = c.caught.front();
  c.caught.pop_front();
  return sig;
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

}  // namespace orvantis::platform
