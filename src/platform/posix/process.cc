// Exit waits without a process descriptor, the way any POSIX system allows. A SIGCHLD
// handler writes a byte to a pipe, the only work a handler may safely do; one thread of
// ours reads that pipe and passes the wake-up on to every watch, each of which has a
// pipe of its own read on its loop. No Asio object is touched from the relay thread, so
// a loop may end at any time.
//
// Nothing is lost between the owner's waitpid and the next wait: a watch is listed from
// before the owner's first waitpid, so every exit after that leaves a byte in its pipe,
// and a byte that arrived before the read began is read at once. A slow timer stays as
// the last guard should another part of the program take SIGCHLD over.
#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace orvantis::platform {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::posix::stream_descriptor;

namespace {

constexpr std::chrono::seconds LAST_GUARD(1);

int sigchld_pipe[2] = {-1, -1};
struct sigaction previous_action {};

// The write end of every watch's pipe. A watch leaves the list before it closes its pipe.
struct Watches {
  std::mutex lock;
  std::map<const void*, int> wake_fds;
};
Watches& watches() {
  static Watches* w = new Watches;  // never destroyed: the relay thread outlives static destruction
  return *w;
}

void on_sigchld(int sig, siginfo_t* info, void* context) {
  int saved = errno;
  char b = 1;
  ssize_t ignored = ::write(sigchld_pipe[1], &b, 1);  // a full pipe already holds a wake-up
  (void)ignored;
  // A handler someone installed before us still hears the signal.
  if (previous_action.sa_flags & SA_SIGINFO) {
    if (previous_action.sa_sigaction) previous_action.sa_sigaction(sig, info, context);
  } else if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
    previous_action.sa_handler(sig);
  }
  errno = saved;
}

void relay() {
  char buf[64];
  for (;;) {
    ssize_t n = ::read(sigchld_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard g(watches().lock);
    for (auto& [owner, fd] : watches().wake_fds) {
      char b = 1;
      ssize_t ignored = ::write(fd, &b, 1);  // non-blocking: a full pipe is already awake
      (void)ignored;
    }
  }
}

void set_fl_flag(int fd, int flag) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | flag); }

// Installs the handler and starts the relay thread, once, before the first watch.
void start_relay() {
  static std::once_flag once;
  std::call_once(once, [] {
    PipeEnds p = make_pipe();
    sigchld_pipe[0] = p.read;
    sigchld_pipe[1] = p.write;
    set_fl_flag(p.write, O_NONBLOCK);
    // The relay takes no signals: they are for the threads that expect them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread(relay).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The handler reads the previous action, so it is in place before the handler is.
    ::sigaction(SIGCHLD, nullptr, &previous_action);
    struct sigaction sa {};
    sa.sa_sigaction = on_sigchld;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART: calls the signal interrupts elsewhere in the program carry on.
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &sa, nullptr);
  });
}

}  // namespace

struct ExitWatch::Impl {
  asio::any_io_executor ex;
  std::optional<stream_descriptor> wake;
  int wake_write = -1;

  ~Impl() {
    {
      std::lock_guard g(watches().lock);
      watches().wake_fds.erase(this);
    }
    if (wake_write >= 0) ::close(wake_write);
  }
};

ExitWatch::ExitWatch(asio::any_io_executor ex, pid_t pid) : impl_(std::make_unique<Impl>()) {
  (void)pid;
  start_relay();
  PipeEnds p = make_pipe();
  set_fl_flag(p.write, O_NONBLOCK);
  impl_->ex = ex;
  impl_->wake.emplace(ex, p.read);
  impl_->wake_write = p.write;
  std::lock_guard g(watches().lock);
  watches().wake_fds[impl_.get()] = p.write;
}
ExitWatch::ExitWatch(ExitWatch&&) noexcept = default;
ExitWatch& ExitWatch::operator=(ExitWatch&&) noexcept = default;
ExitWatch::~ExitWatch() = default;

asio::awaitable<void> ExitWatch::changed() {
  Impl& im = *impl_;
  char buf[64];
  asio::steady_timer guard(im.ex, LAST_GUARD);
  // A read (unlike a readiness wait) first tries at once, so a byte already there counts.
  co_await (im.wake->async_read_some(asio::buffer(buf), asio::use_awaitable) ||
            guard.async_wait(asio::use_awaitable));
}

}  // namespace orvantis::platform
