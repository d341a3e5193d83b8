// The desktop launcher's calls on POSIX systems (Linux and macOS alike).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

#include "platform/platform.h"

extern char** environ;

namespace orvantis::platform {

void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
  // Interrupts are taken by the main thread's wait; every later thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  adopt_orphans();
}

void fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null < 0 || null == fd) continue;
    ::dup2(null, fd);
    ::close(null);
  }
}

int open_log_file(const std::filesystem::path& file) {
  return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

int copy_console(int fd) { return ::fcntl(fd, F_GETFD) == -1 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

bool show_error_box(const std::string&, const std::string&) { return false; }

namespace {

// The groups start_detached began, each led by the program it started. Kept for the
// life of the process: a browser's group may outlive the program that began it.
std::mutex& detached_lock() {
  static std::mutex* m = new std::mutex;  // never destroyed: read on the way out
  return *m;
}
std::set<long>& detached_groups() {
  static std::set<long>* s = new std::set<long>;
  return *s;
}

}  // namespace

bool left_to_user(long pid) {
  pid_t group = ::getpgid(static_cast<pid_t>(pid));
  pid_t session = ::getsid(static_cast<pid_t>(pid));
  std::lock_guard lock(detached_lock());
  return detached_groups().count(group) || detached_groups().count(session);
}

bool start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The launcher blocks interrupts and ignores SIGPIPE; a browser must not inherit that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &files, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  {
    std::lock_guard lock(detached_lock());
    detached_groups().insert(pid);
  }
  // A small thread reaps the child so that it never stays behind as a zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

bool shell_open(const std::string&) { return false; }

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

bool set_input_echo(bool on) {
  termios t{};
  if (::tcgetattr(0, &t) != 0) return false;
  if (on) t.c_lflag |= ECHO;
  else t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  return ::tcsetattr(0, TCSAFLUSH, &t) == 0;
}

}  // namespace orvantis::platform
