// Confinement with Landlock. The ruleset is built here in the parent, for the ABI the
// running kernel offers; the child applies it to itself after vfork and before exec, so
// the program and everything it starts carry it and nothing runs unconfined in between.
//
// posix_spawn has no step between the fork and the exec where a call of ours could
// run, so confined children take vfork and exec. The other way, a self-exec step of our
// own program that confines itself and then runs the command, costs a second exec of a
// large program per command and needs a program of ours at hand (tests link the module
// into their own). vfork, as posix_spawn itself does underneath, neither copies our page
// tables nor makes our next writes fault: a plain fork measured about 10% slower per
// command. The child borrows our memory until it execs, so between vfork and exec it
// makes only system calls (async-signal-safe, which also makes it sound in a process
// with threads), writes nothing but its own stack, and leaves by exec or _exit.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <system_error>

#include "platform/confine.h"
#include "platform/platform.h"

extern char** environ;

namespace orvantis::platform {

namespace {

// The kernel's interface, spelled out here: the installed headers may be older than
// the running kernel.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
};
struct PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));

constexpr unsigned CREATE_RULESET_VERSION = 1U << 0;
constexpr int RULE_PATH_BENEATH = 1;

constexpr std::uint64_t FS_WRITE_FILE = 1ULL << 1;
constexpr std::uint64_t FS_REMOVE_DIR = 1ULL << 4;
constexpr std::uint64_t FS_REMOVE_FILE = 1ULL << 5;
constexpr std::uint64_t FS_MAKE_CHAR = 1ULL << 6;
constexpr std::uint64_t FS_MAKE_DIR = 1ULL << 7;
constexpr std::uint64_t FS_MAKE_REG = 1ULL << 8;
constexpr std::uint64_t FS_MAKE_SOCK = 1ULL << 9;
constexpr std::uint64_t FS_MAKE_FIFO = 1ULL << 10;
constexpr std::uint64_t FS_MAKE_BLOCK = 1ULL << 11;
constexpr std::uint64_t FS_MAKE_SYM = 1ULL << 12;
constexpr std::uint64_t FS_REFER = 1ULL << 13;     // ABI 2
constexpr std::uint64_t FS_TRUNCATE = 1ULL << 14;  // ABI 3
constexpr std::uint64_t FS_IOCTL_DEV = 1ULL << 15; // ABI 5
constexpr std::uint64_t NET_BIND_TCP = 1ULL << 0;  // ABI 4
constexpr std::uint64_t NET_CONNECT_TCP = 1ULL << 1;

// The rights a rule on a file (not a folder) may carry, of those handled here.
constexpr std::uint64_t FILE_RIGHTS = FS_WRITE_FILE | FS_TRUNCATE | FS_IOCTL_DEV;

// Writable for every confined child: the null device, the terminals (a command may
// talk to the one it was started on) and the shared-memory folder that POSIX
// semaphores and Python's multiprocessing need.
constexpr const char* DEVICES[] = {"/dev/null", "/dev/tty", "/dev/pts", "/dev/ptmx", "/dev/shm"};

int abi_of_kernel() {
  static const int abi = [] {
    long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, CREATE_RULESET_VERSION);
    return v < 0 ? 0 : static_cast<int>(v);
  }();
  return abi;
}

// Every write right the ABI knows: handled, so denied unless a rule grants it.
std::uint64_t handled_fs(int abi) {
  std::uint64_t h = FS_WRITE_FILE | FS_REMOVE_DIR | FS_REMOVE_FILE | FS_MAKE_CHAR | FS_MAKE_DIR | FS_MAKE_REG |
                    FS_MAKE_SOCK | FS_MAKE_FIFO | FS_MAKE_BLOCK | FS_MAKE_SYM;
  if (abi >= 2) h |= FS_REFER;
  if (abi >= 3) h |= FS_TRUNCATE;
  if (abi >= 5) h |= FS_IOCTL_DEV;
  return h;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

[[noreturn]] void fail(int err, const char* what) { throw std::system_error(err, std::generic_category(), what); }

// The ruleset for `c`, as a descriptor (close-on-exec) that the child applies.
int build_ruleset(const Confinement& c, int abi) {
  RulesetAttr attr{handled_fs(abi), 0};
  if (!c.network && abi >= 4) attr.handled_access_net = NET_BIND_TCP | NET_CONNECT_TCP;
  // Older kernels take only the part of the attribute they know.
  std::size_t size = abi >= 4 ? sizeof attr : sizeof attr.handled_access_fs;
  int rs = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (rs < 0) fail(errno, "landlock_create_ruleset");
  Fd ruleset(rs);
  auto allow = [&](const char* path) {
    int fd = ::open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) return;  // a folder that does not exist is nothing to grant
    Fd held(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    PathBeneathAttr rule{attr.handled_access_fs, fd};
    if (!S_ISDIR(st.st_mode)) rule.allowed_access &= FILE_RIGHTS;
    if (::syscall(SYS_landlock_add_rule, ruleset.fd, RULE_PATH_BENEATH, &rule, 0) != 0)
      fail(errno, "landlock_add_rule");
  };
  for (const std::string& p : c.writable) allow(p.c_str());
  for (const char* d : DEVICES) allow(d);
  return ruleset.release();
}

// The child's part, between vfork and exec: only async-signal-safe calls. Returns the
// errno of the step that failed; on success it does not return.
int become(const SpawnRequest& r, int in, int out, int err, int ruleset) {
  // Handlers of ours would run here on a signal still pending; the program starts with
  // the default action for everything we caught and the usual ones.
  for (int s = 1; s < NSIG; ++s) {
    struct sigaction sa {};
    if (::sigaction(s, nullptr, &sa) != 0) continue;
    bool ours = (sa.sa_flags & SA_SIGINFO) || (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN);
    bool usual = s == SIGPIPE || s == SIGINT || s == SIGTERM || s == SIGHUP || s == SIGQUIT || s == SIGCHLD ||
                 s == SIGUSR1 || s == SIGUSR2;
    if (ours || usual) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(s, &dfl, nullptr);
    }
  }
  if (r.own_group && ::setpgid(0, 0) != 0) return errno;
  auto place = [](int from, int to, int null_flags) -> int {
    if (from < 0) {
      from = ::open("/dev/null", null_flags | O_CLOEXEC);
      if (from < 0) return errno;
    }
    if (from == to) return ::fcntl(to, F_SETFD, 0) == 0 ? 0 : errno;
    return ::dup2(from, to) >= 0 ? 0 : errno;
  };
  if (int e = place(in, 0, O_RDONLY)) return e;
  if (int e = place(out, 1, O_WRONLY)) return e;
  if (int e = place(err, 2, O_WRONLY)) return e;
  if (r.cwd && *r.cwd && ::chdir(r.cwd) != 0) return errno;
  // Only the three standard streams reach the program: everything above them is
  // closed on exec, our own descriptors here included.
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
    rlimit lim{};
    long top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? static_cast<long>(lim.rlim_cur)
                                                                                        : 65536;
    for (int fd = 3; fd < top && fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) return errno;
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(r.program, r.argv, r.envp ? r.envp : environ);
  return errno;
}

}  // namespace

ConfinementSupport confinement_support() {
  ConfinementSupport s;
  s.abi = abi_of_kernel();
  if (s.abi <= 0) {
    s.reason = "这个系统的内核没有开启 Landlock";
    return s;
  }
  s.available = true;
  s.kind = "landlock";
  s.network = s.abi >= 4;
  return s;
}

pid_t spawn_confined(const SpawnRequest& r, int in, int out, int err, PlainSpawn) {
  int abi = abi_of_kernel();
  if (abi <= 0) fail(ENOSYS, "landlock");
  Fd ruleset(build_ruleset(*r.confine, abi));
  PipeEnds report = make_pipe();  // the child's errno when it cannot run the program
  Fd report_r(report.read), report_w(report.write);

  // No handler of ours may run in the child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::vfork();
  if (pid == 0) {
    int e = become(r, in, out, err, ruleset.fd);
    ssize_t ignored = ::write(report_w.fd, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) fail(fork_errno, r.program);
  ::close(report_w.release());

  // The pipe closes on exec; a number on it is the failure of the child's set-up.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_r.fd, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    fail(child_errno, r.program);
  }
  return pid;
}

}  // namespace orvantis::platform
