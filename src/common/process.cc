// Programs started by the platform layer with pipes, read and written on the loop.
// The exit is awaited with the layer's exit watch, which wakes the loop when the process
// may have ended; the reap itself is the layer's, asked here under the registry's lock.
#include "common/process.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
#include <thread>
#include <variant>
#include <vector>

#include "common/fs.h"
#include "common/text.h"
#include "platform/process.h"

namespace orvantis::process {

using namespace boost::asio::experimental::awaitable_operators;
using platform::PipeStream;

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

// The children of this process that no Child stands for: programs that left the
// groups of our commands and were adopted when their parents ended (see
// platform::adopt_orphans), less the ones started for the user to look at. Called
// under the registry's lock, which spawns hold until their child is listed, so a
// child just started is never taken for one of them.
std::vector<long> adopted_locked() {
  std::vector<long> out;
  for (long pid : platform::own_children())
    if (!registry().live.count(static_cast<pid_t>(pid)) && !platform::left_to_user(pid)) out.push_back(pid);
  return out;
}

// Adopted programs that have ended are reaped, so none stays behind as a zombie.
void reap_adopted_locked() {
  for (long pid : platform::own_children())
    if (!registry().live.count(static_cast<pid_t>(pid))) platform::reap(static_cast<pid_t>(pid), false);
}

}  // namespace

SandboxSupport sandbox_support() {
  platform::ConfinementSupport s = platform::confinement_support();
  return SandboxSupport{s.available, s.kind, s.abi, s.network, s.reason};
}

void kill_all_children() {
  using Clock = std::chrono::steady_clock;
  // Bounded: this is the way out, and must not hang on a process that will not die.
  Clock::time_point until = Clock::now() + std::chrono::seconds(3);
  std::lock_guard g(registry().lock);
  std::map<pid_t, bool>& live = registry().live;
  for (auto [pid, own_group] : live) platform::kill_process(pid, own_group);
  // Reaped here rather than by their waits on the loop: a command's shell must be gone
  // before what it left behind is handed to this process and can be found.
  std::vector<long> ending;
  for (auto [pid, own_group] : live) ending.push_back(pid);
  for (;;) {
    std::erase_if(ending, [&](long pid) {
      bool ended = platform::reap(static_cast<pid_t>(pid), false).state != platform::Reaped::running;
      if (ended) live.erase(static_cast<pid_t>(pid));
      return ended;
    });
    if (ending.empty()) {
      // Ending an adopted program may hand over its own children in turn; each look
      // finds those.
      ending = adopted_locked();
      if (ending.empty()) return;
      for (long pid : ending) platform::kill_stray(pid);
      continue;
    }
    if (Clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct Child::Impl {
  asio::any_io_executor ex;
  pid_t pid = -1;
  bool own_group = true;
  bool reaped = false;
  int code = 0;
  std::optional<PipeStream> in, out, err;
  // What a read of standard output or error lands in before it is copied out: made once
  // per stream, neither cleared nor allocated per read. Shared with the read under way,
  // which may outlive the child's handle (Windows may still fill it while it cancels).
  std::shared_ptr<char[]> out_buf, err_buf;
  std::optional<platform::ExitWatch> watch;

  void reap_blocking() {
    if (reaped || pid <= 0) return;
    forget_child(pid);
    record(platform::reap(pid, true).code);
  }
  void record(int exit_code) {
    reaped = true;
    code = exit_code;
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
  void kill() {
    if (pid <= 0) return;
    if (own_group || !reaped) platform::kill_process(pid, own_group);
  }
};

namespace {

// Names of environment variables are told apart without regard to case on Windows.
std::string env_key(std::string_view name) {
  if constexpr (platform::IS_WINDOWS) return text::to_lower_ascii(name);
  return std::string(name);
}

std::vector<std::string> build_env(const Spec& spec, std::string& path_out) {
  std::map<std::string, std::string> vars;  // by env_key: the entry as given
  std::vector<std::string> order;
  auto put = [&](std::string_view k, std::string_view v) {
    std::string key = env_key(k);
    if (!vars.count(key)) order.push_back(key);
    vars[key] = std::string(k) + "=" + std::string(v);
  };
  for (const std::string& kv : platform::environment()) {
    // Windows keeps a few entries whose names begin with "=" (a drive's current folder).
    std::size_t eq = kv.find('=', 1);
    if (eq == std::string::npos) continue;
    put(std::string_view(kv).substr(0, eq), std::string_view(kv).substr(eq + 1));
  }
  for (auto& [k, v] : spec.env) put(k, v);
  std::vector<std::string> out;
  out.reserve(order.size());
  for (auto& k : order) out.push_back(vars[k]);
  auto p = vars.find(env_key("PATH"));
  path_out = p == vars.end() ? "" : p->second.substr(p->second.find('=', 1) + 1);
  return out;
}

bool runnable(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return false;
  if constexpr (platform::IS_WINDOWS) return true;
  using std::filesystem::perms;
  perms pm = std::filesystem::status(p, ec).permissions();
  return (pm & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

// Finds `name` on the child's search path, as the system's own shell would: a name with
// a folder in it is taken as it is; on Windows a name without a suffix is tried with
// each of the runnable ones.
std::string resolve_program(const std::string& name, const std::string& path) {
  bool has_folder = platform::IS_WINDOWS ? name.find_first_of("/\\:") != std::string::npos
                                         : name.find('/') != std::string::npos;
  if (has_folder) return name;
  std::vector<std::string> suffixes{""};
  if constexpr (platform::IS_WINDOWS) {
    if (fs::u8path(name).extension().empty()) suffixes = {".com", ".exe", ".bat", ".cmd"};
  }
  std::string dirs = path.empty() && !platform::IS_WINDOWS ? "/usr/local/bin:/usr/bin:/bin" : path;
  const char sep = platform::IS_WINDOWS ? ';' : ':';
  std::size_t start = 0;
  for (;;) {
    std::size_t end = dirs.find(sep, start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!(platform::IS_WINDOWS && dir.empty())) {
      std::filesystem::path folder = dir.empty() ? std::filesystem::path(".") : fs::u8path(dir);
      for (const std::string& suffix : suffixes) {
        std::filesystem::path c = folder / fs::u8path(name + suffix);
        if (runnable(c)) return fs::utf8(c);
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  throw std::system_error(ENOENT, std::generic_category(), name);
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
  bool nul = has_nul(fs::utf8(spec.cwd));
  for (const std::string& a : spec.argv) nul = nul || has_nul(a);
  for (const auto& [k, v] : spec.env) nul = nul || has_nul(k) || has_nul(v);
  // A writable folder cut at a NUL would open up the folder above it.
  if (spec.sandbox)
    for (const std::filesystem::path& p : spec.sandbox->writable) nul = nul || has_nul(fs::utf8(p));
  if (nul) throw std::system_error(EINVAL, std::generic_category(), "NUL byte in the command, its folder or its environment");
  std::string child_path;
  std::vector<std::string> env = build_env(spec, child_path);
  std::string program = resolve_program(spec.argv[0], child_path);

  std::vector<char*> argv;
  for (auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv[0] = const_cast<char*>(program.c_str());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string cwd = fs::utf8(spec.cwd);

  platform::SpawnRequest req;
  req.program = program.c_str();
  req.argv = argv.data();
  req.envp = envp.data();
  req.cwd = cwd.empty() ? nullptr : cwd.c_str();
  req.stdin_pipe = spec.stdin_pipe;
  req.capture_output = spec.capture_output;
  req.own_group = spec.own_group;
  platform::Confinement confinement;
  if (spec.sandbox) {
    if (!platform::confinement_support().available)
      throw std::system_error(ENOSYS, std::generic_category(), "sandbox");
    for (const std::filesystem::path& p : spec.sandbox->writable) confinement.writable.push_back(fs::utf8(p));
    confinement.network = spec.sandbox->network;
    req.confine = &confinement;
  }
  platform::Spawned spawned;
  {
    // Listed in the same step as started: see adopted_locked.
    std::lock_guard g(registry().lock);
    reap_adopted_locked();
    try {
      spawned = platform::spawn(ex, req);
    } catch (const std::system_error& e) {
      throw std::system_error(e.code(), spec.argv[0]);
    }
    registry().live[spawned.pid] = spec.own_group;
  }

  auto impl = std::make_unique<Impl>();
  impl->ex = ex;
  impl->pid = spawned.pid;
  impl->own_group = spec.own_group;
  impl->in = std::move(spawned.in);
  impl->out = std::move(spawned.out);
  impl->err = std::move(spawned.err);
  impl->watch.emplace(ex, spawned.pid);
  return Child(std::move(impl));
}

int Child::pid() const { return impl_->pid; }
bool Child::exited() const { return impl_->reaped; }
int Child::exit_code() const { return impl_->code; }

static asio::awaitable<std::string> read_from(std::optional<PipeStream>& d, std::shared_ptr<char[]>& kept) {
  constexpr std::size_t READ_SIZE = 65536;
  if (!d || !d->is_open()) co_return std::string();
  if (!kept) kept.reset(new char[READ_SIZE]);
  std::shared_ptr<char[]> buf = kept;
  auto [ec, n] = co_await d->async_read_some(asio::buffer(buf.get(), READ_SIZE), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) {
    boost::system::error_code ignored;
    d->close(ignored);
    co_return std::string();
  }
  co_return std::string(buf.get(), n);
}

asio::awaitable<std::string> Child::read_out() { return read_from(impl_->out, impl_->out_buf); }
asio::awaitable<std::string> Child::read_err() { return read_from(impl_->err, impl_->err_buf); }

asio::awaitable<void> Child::write_in(std::string data) {
  if (!impl_->in || !impl_->in->is_open()) throw boost::system::system_error(asio::error::broken_pipe);
  auto [ec, n] = co_await asio::async_write(*impl_->in, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  // A write into the child's input fails only when nothing reads it any more; systems
  // name that differently (Windows says the pipe is being closed), callers see one name.
  if (ec) throw boost::system::system_error(asio::error::broken_pipe);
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
    platform::Reaped r;
    {
      std::lock_guard g(registry().lock);
      r = platform::reap(im.pid, false);
      if (r.state != platform::Reaped::running) {
        registry().live.erase(im.pid);
        reap_adopted_locked();
      }
    }
    if (r.state == platform::Reaped::ended) {
      im.record(r.code);
      break;
    }
    if (r.state == platform::Reaped::gone) {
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
  impl_->kill();
  impl_->reap_blocking();
}

void Child::end_group() { impl_->kill(); }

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
