// The Linux implementation of the small calls: each is the kernel's direct way, with
// close-on-exec set atomically where the call allows it.
#include "platform/platform.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace orvantis::platform {

PipeEnds make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  return {fds[0], fds[1]};
}

int open_socket(int domain, int type, bool nonblocking) {
  return ::socket(domain, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
}

int wait_for_signal(std::initializer_list<int> signals, std::chrono::milliseconds limit) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  if (limit.count() < 0) limit = std::chrono::milliseconds(0);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit);
  timespec ts{static_cast<time_t>(secs.count()),
              static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(limit - secs).count())};
  int sig = ::sigtimedwait(&set, nullptr, &ts);
  return sig > 0 ? sig : 0;
}

void random_bytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(r);
  }
}

std::filesystem::path executable_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

void set_thread_name(const char* name) {
  char cut[16] = {};  // the kernel keeps 15 bytes and the terminator
  for (std::size_t i = 0; i < sizeof cut - 1 && name[i]; ++i) cut[i] = name[i];
  ::pthread_setname_np(::pthread_self(), cut);
}

FileTime modified_time(const struct stat& st) { return {static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec}; }

int open_beneath(int root_fd, const char* rel, int flags, unsigned mode) {
#if defined(SYS_openat2)
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  // O_TMPFILE holds the bits of O_DIRECTORY too; the kernel refuses a mode without it.
  how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, root_fd, *rel ? rel : ".", &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
#else
  (void)root_fd, (void)rel, (void)flags, (void)mode;
  errno = ENOSYS;
  return -1;
#endif
}

namespace {
std::atomic<bool> adopting{false};
}  // namespace

void adopt_orphans() { adopting = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

std::vector<long> own_children() {
  if (!adopting) return {};
  // Each thread lists the children it started or was given; an adopted orphan goes to
  // one of them.
  std::vector<long> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    for (long pid; in >> pid;) out.push_back(pid);
  }
  return out;
}

}  // namespace orvantis::platform
