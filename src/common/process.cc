// Programs started by the platform layer with pipes, watched through Asio descriptors.
// The exit is awaited with the layer's exit watch, which wakes the loop when the process
// may have ended; the reap itself is a waitpid here, under the registry's lock.
#include "common/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <variant>

#include "common/fs.h"
#include "platform/process.h"

extern char** environ;

namespace orvantis::process {

using namespace boost::asio::experimental::awaitable_operators;
using asio::posix::stream_descriptor;

namespace {

// Children not yet reaped, with whether each leads a group of its own. An entry leaves
// before or together with the reap (under the lock), so a pid listed here can never
// belong to a process that reused it.
struct Registry {
  std::mutex lock;
  std::map<pid_t, bool> live;
};
Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: quitting threads may still use it
  return *r;
}
void forget_child(pid_t pid) {
  std::lock_guard g(registry().lock);
  registry().live.erase(pid);
}

}  // namespace

void kill_all_children() {
  std::lock_guard g(registry().lock);
  for (auto [pid, own_group] : registry().live) ::kill(own_group ? -pid : pid, SIGKILL);
}

struct Child::Impl {
  asio::any_io_executor ex;
  pid_t pid = -1;
  bool own_group = true;
  bool reaped = false;
  int code = 0;
  std::optional<stream_descriptor> in, out, err;
  std::optional<platform::ExitWatch> watch;

  void reap_blocking() {
    if (reaped || pid <= 0) return;
    forget_child(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    record(status);
  }
  void record(int status) {
    reaped = true;
    code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : 0;
    watch.reset();
  }
  void send(int sig) {
    if (pid <= 0) return;
    if (own_group) {
      platform::signal_process(pid, true, sig);
    } else if (!reaped) {
      platform::signal_process(pid, false, sig);
    }
  }
};

namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    platform::PipeEnds p = platform::make_pipe();
    r = p.read;
    w = p.write;
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  int take_r() { int x = r; r = -1; return x; }
  int take_w() { int x = w; w = -1; return x; }
};

std::vector<std::string> build_env(const Spec& spec, std::string& path_out) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    std::size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq);
    if (!vars.count(k)) order.push_back(k);
    vars[k] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : spec.env) {
    if (!vars.count(k)) order.push_back(k);
    vars[k] = v;
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (auto& k : order) out.push_back(k + "=" + vars[k]);
  path_out = vars.count("PATH") ? vars["PATH"] : "";
  return out;
}

std::string resolve_program(const std::string& name, const std::string& path) {
  if (name.find('/') != std::string::npos) return name;
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  // fs::which reads PATH; look the name up with the child's own search path.
  std::filesystem::path found;
  if (!path.empty() && path != saved) {
    std::size_t start = 0;
    for (;;) {
      std::size_t colon = path.find(':', start);
      std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      std::filesystem::path c = (dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir)) / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(c, ec) && ::access(c.c_str(), X_OK) == 0) {
        found = c;
        break;
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  } else {
    found = fs::which(name);
  }
  if (found.empty()) throw std::system_error(ENOENT, std::generic_category(), name);
  return found.string();
}

}  // namespace

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (impl_ && !impl_->reaped) kill();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Child::~Child() {
  if (impl_ && !impl_->reaped) kill();
}

Child Child::start(asio::any_io_executor ex, const Spec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) throw std::system_error(ENOENT, std::generic_category(), "empty command");
  // The system takes C strings: a NUL would silently cut the text there, and a command
  // shown as a whole would run as its first part only.
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  bool nul = has_nul(spec.cwd.native());
  for (const std::string& a : spec.argv) nul = nul || has_nul(a);
  for (const auto& [k, v] : spec.env) nul = nul || has_nul(k) || has_nul(v);
  if (nul) throw std::system_error(EINVAL, std::generic_category(), "NUL byte in the command, its folder or its environment");
  std::string child_path;
  std::vector<std::string> env = build_env(spec, child_path);
  std::string program = resolve_program(spec.argv[0], child_path);

  std::optional<Pipe> in_pipe, out_pipe, err_pipe;
  if (spec.stdin_pipe) in_pipe.emplace();
  if (spec.capture_output) {
    out_pipe.emplace();
    err_pipe.emplace();
  }

  std::vector<char*> argv;
  for (auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv[0] = const_cast<char*>(program.c_str());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  platform::SpawnRequest req;
  req.program = program.c_str();
  req.argv = argv.data();
  req.envp = envp.data();
  req.cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
  if (in_pipe) req.stdin_fd = in_pipe->r;
  if (out_pipe) {
    req.stdout_fd = out_pipe->w;
    req.stderr_fd = err_pipe->w;
  }
  req.own_group = spec.own_group;
  pid_t pid = -1;
  try {
    pid = platform::spawn(req);
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), spec.argv[0]);
  }

  auto impl = std::make_unique<Impl>();
  impl->ex = ex;
  impl->pid = pid;
  impl->own_group = spec.own_group;
  {
    std::lock_guard g(registry().lock);
    registry().live[pid] = spec.own_group;
  }
  if (in_pipe) impl->in.emplace(ex, in_pipe->take_w());
  if (out_pipe) {
    impl->out.emplace(ex, out_pipe->take_r());
    impl->err.emplace(ex, err_pipe->take_r());
  }
  impl->watch.emplace(ex, pid);
  return Child(std::move(impl));
}

int Child::pid() const { return impl_->pid; }
bool Child::exited() const { return impl_->reaped; }
int Child::exit_code() const { return impl_->code; }

static asio::awaitable<std::string> read_from(std::optional<stream_descriptor>& d) {
  if (!d || !d->is_open()) co_return std::string();
  std::string buf(65536, '\0');
  auto [ec, n] = co_await d->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) {
    boost::system::error_code ignored;
    d->close(ignored);
    co_return std::string();
  }
  buf.resize(n);
  co_return buf;
}

asio::awaitable<std::string> Child::read_out() { return read_from(impl_->out); }
asio::awaitable<std::string> Child::read_err() { return read_from(impl_->err); }

asio::awaitable<void> Child::write_in(std::string data) {
  if (!impl_->in || !impl_->in->is_open()) throw boost::system::system_error(asio::error::broken_pipe);
  co_await asio::async_write(*impl_->in, asio::buffer(data), asio::use_awaitable);
}

void Child::close_in() {
  if (impl_->in) {
    boost::system::error_code ec;
    impl_->in->close(ec);
  }
}

asio::awaitable<int> Child::wait() {
  Impl& im = *impl_;
  while (!im.reaped) {
    int status = 0;
    pid_t r;
    int wait_errno;
    {
      std::lock_guard g(registry().lock);
      r = ::waitpid(im.pid, &status, WNOHANG);
      wait_errno = errno;
      if (r == im.pid || (r < 0 && wait_errno != EINTR)) registry().live.erase(im.pid);
    }
    if (r == im.pid) {
      im.record(status);
      break;
    }
    if (r < 0 && wait_errno != EINTR) {
      // Someone else reaped it; nothing more to learn.
      im.reaped = true;
      break;
    }
    co_await im.watch->changed();
  }
  co_return im.code;
}

void Child::signal(int sig) { impl_->send(sig); }

void Child::kill() {
  impl_->send(SIGKILL);
  impl_->reap_blocking();
}

asio::awaitable<Outcome> run(const Spec& spec, std::chrono::milliseconds limit, std::chrono::milliseconds grace,
                             Capture capture) {
  auto ex = co_await asio::this_coro::executor;
  Child child = Child::start(ex, spec);
  Outcome o;

  auto pump = [&](bool err) -> asio::awaitable<void> {
    for (;;) {
      std::string s;
      if (err) s = co_await child.read_err();
      else s = co_await child.read_out();
      if (s.empty()) co_return;
      std::string& kept = err ? o.err : o.out;
      (err ? o.err_total : o.out_total) += s.size();
      if (kept.size() < capture.keep) kept.append(s, 0, std::min(s.size(), capture.keep - kept.size()));
      if (capture.on_output) capture.on_output(err, s);
    }
  };
  auto exit_then_grace = [&]() -> asio::awaitable<void> {
    co_await child.wait();
    asio::steady_timer t(ex, grace);
    co_await t.async_wait(asio::use_awaitable);
  };
  asio::steady_timer deadline(ex, limit);

  std::variant<std::monostate, std::monostate, std::monostate> first;
  try {
    first = co_await ((pump(false) && pump(true)) || exit_then_grace() || deadline.async_wait(asio::use_awaitable));
  } catch (const asio::multiple_exceptions& many) {
    // Every branch failed, which only cancellation does; pass the first failure on.
    std::rethrow_exception(many.first_exception());
  }
  if (first.index() != 2 && !child.exited()) {
    // Both outputs ended; the exit itself follows at once.
    try {
      auto second = co_await (child.wait() || deadline.async_wait(asio::use_awaitable));
      if (second.index() == 1) first = decltype(first)(std::in_place_index<2>);
    } catch (const asio::multiple_exceptions& many) {
      std::rethrow_exception(many.first_exception());
    }
  }
  if (first.index() == 2) {
    child.kill();
    o.timed_out = true;
  }
  o.exit_code = child.exit_code();
  co_return o;
}

}  // namespace orvantis::process
