// Starting programs with posix_spawn, and our own environment, shared by both POSIX
// implementations. The one part that differs between systems is how a child is kept
// from inheriting our other descriptors:
// macOS has a spawn flag that closes every descriptor the file actions do not name,
// glibc a file action that closes everything from 3 up; elsewhere each descriptor that
// is open at the time of the call is closed by a file action of its own.
// A confined child is started by the implementation of confinement (confine.h), which
// keeps to the same promises.
#include "platform/process.h"
#include "platform/confine.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

extern char** environ;

namespace orvantis::platform {

namespace {

void keep_only_standard_streams(posix_spawn_file_actions_t& fa, short& flags) {
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  (void)fa;
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  (void)flags;
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#else
  (void)flags;
  rlimit lim{};
  long top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? static_cast<long>(lim.rlim_cur)
                                                                                      : 65536;
  for (int fd = 3; fd < std::min(top, 65536L); ++fd) {
    int fl = ::fcntl(fd, F_GETFD);
    if (fl >= 0 && !(fl & FD_CLOEXEC)) posix_spawn_file_actions_addclose(&fa, fd);
  }
#endif
}

// Both ends of a pipe, closed here unless taken.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    PipeEnds p = make_pipe();
    r = p.read;
    w = p.write;
  }
  Pipe(const Pipe&) = delete;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  int take_r() { return std::exchange(r, -1); }
  int take_w() { return std::exchange(w, -1); }
};

pid_t spawn_with(const SpawnRequest& r, int stdin_fd, int stdout_fd, int stderr_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stderr_fd, 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (r.cwd && *r.cwd) posix_spawn_file_actions_addchdir_np(&fa, r.cwd);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Only the three standard streams reach the child: descriptors the app opened without
  // close-on-exec (the bridge's sockets, say) would otherwise live on in every command and
  // its background jobs, holding connections open long after the request.
  keep_only_standard_streams(fa, flags);
  if (r.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  pid_t pid = -1;
  char* const* envp = r.envp ? r.envp : environ;
  int rc = ::posix_spawn(&pid, r.program, &fa, &attr, r.argv, envp);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), r.program);
  return pid;
}

}  // namespace

Spawned spawn(boost::asio::any_io_executor ex, const SpawnRequest& r) {
  std::optional<Pipe> in, out, err;
  if (r.stdin_pipe) in.emplace();
  if (r.capture_output) {
    out.emplace();
    err.emplace();
  }
  Spawned s;
  int in_fd = in ? in->r : -1, out_fd = out ? out->w : -1, err_fd = err ? err->w : -1;
  s.pid = r.confine ? spawn_confined(r, in_fd, out_fd, err_fd, spawn_with) : spawn_with(r, in_fd, out_fd, err_fd);
  if (in) s.in.emplace(ex, in->take_w());
  if (out) {
    s.out.emplace(ex, out->take_r());
    s.err.emplace(ex, err->take_r());
  }
  return s;
}

void signal_process(pid_t pid, bool group, int sig) {
  if (pid > 0) ::kill(group ? -pid : pid, sig);
}

void kill_process(pid_t pid, bool group) { signal_process(pid, group, SIGKILL); }

Reaped reap(pid_t pid, bool block) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR && block);
  if (got == 0 || (got < 0 && errno == EINTR)) return {Reaped::running, 0};
  if (got < 0) return {Reaped::gone, 0};
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : 0;
  return {Reaped::ended, code};
}

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool set_env(const char* name, const std::optional<std::string>& value) {
  return (value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name)) == 0;
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace orvantis::platform
