// Child processes on the bridge's event loop. Every child starts in a process group of
// its own (unless asked otherwise), so that killing it on time-out or cancellation also
// ends whatever it started; a `Child` that is destroyed while its process still runs
// kills that whole group and reaps it, so every way out of a coroutine is covered.
// All awaitables run on the executor the child was started with; on cancel they throw
// boost::system::system_error(operation_aborted) and the destructor does the clean-up.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvantis::process {

namespace asio = boost::asio;

// A child that may read and run anything but write, create, remove, rename or truncate
// only beneath `writable` (and the null and terminal devices); with `network` false it
// may neither connect nor bind TCP sockets where the system can keep it from that.
// Everything the child starts is held to the same rules.
struct Sandbox {
  std::vector<std::filesystem::path> writable;  // absolute; missing ones are skipped
  bool network = true;
};

// Whether this system can sandbox a child, and how: `kind` "landlock" (Linux),
// "seatbelt" (macOS) or "none"; `abi` the kernel's Landlock ABI (0 elsewhere);
// `network` whether TCP can be refused; `reason`, when nothing can be sandboxed, why,
// in the user's words.
struct SandboxSupport {
  bool available = false;
  std::string kind = "none";
  int abi = 0;
  bool network = false;
  std::string reason;
};
SandboxSupport sandbox_support();

struct Spec {
  // argv[0] is a path, or a program name looked up on the search path (the PATH of
  // the child's environment when `env` sets one).
  std::vector<std::string> argv;
  std::filesystem::path cwd;                                   // empty: the current folder
  std::vector<std::pair<std::string, std::string>> env;        // laid over our environment
  bool stdin_pipe = false;                                     // false: stdin is /dev/null
  bool own_group = true;
  bool capture_output = true;                                  // false: stdout/stderr to /dev/null
  // Runs the program sandboxed; `start` throws rather than run it otherwise. Must be
  // unset where sandbox_support() says none is available.
  std::optional<Sandbox> sandbox;
};

class Child {
 public:
  // Starts the program. Throws std::system_error with the errno of the failure:
  // ENOENT when the program does not exist, EACCES when it may not be executed, EINVAL
  // (before anything starts) when an argument, the folder or an environment entry
  // holds a NUL byte.
  static Child start(asio::any_io_executor ex, const Spec& spec);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  int pid() const;
  // Next chunk of output; empty at the end of the stream.
  asio::awaitable<std::string> read_out();
  asio::awaitable<std::string> read_err();
  // Writes all of `data` to the child's stdin. Throws system_error(broken_pipe) when nothing reads it any more.
  asio::awaitable<void> write_in(std::string data);
  void close_in();
  // Waits until the process has ended and reaps it. The exit code, or minus the signal
  // number when a signal ended it.
  asio::awaitable<int> wait();
  bool exited() const;
  int exit_code() const;
  // Sends a signal to the child's group (to the child alone when it has none).
  void signal(int sig);
  // SIGKILL to the group, then reaps the child (returns at once after the kill).
  void kill();
  // SIGKILL to the group (the job on Windows) without reaping: a `wait` under way
  // learns of the end and reaps it.
  void end_group();

 private:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// SIGKILL to the process group of every child started through this module that has not
// been reaped yet (to the child alone when it has no group of its own): the running
// commands with their background jobs, file runs and MCP servers; they are reaped here
// (their waits then learn nothing more). Then, where the process adopts its orphaned
// descendants (platform::adopt_orphans), every adopted one that left those groups
// (`setsid cmd &`) is ended with its group and reaped, over and over until none is
// left; programs started for the user to look at (a browser) are left alone. Takes a
// few milliseconds, three seconds at most. Safe from any thread; for the way out of the
// application, which must not leave them running behind it.
void kill_all_children();

struct Outcome {
  int exit_code = 0;
  std::string out;      // raw bytes, at most `Capture::keep`
  std::string err;      // raw bytes, at most `Capture::keep`
  std::uint64_t out_total = 0;  // bytes the program wrote, kept or not
  std::uint64_t err_total = 0;
  bool timed_out = false;
};

// What `run` keeps of each output, and who hears it as it is read. A program may print
// gigabytes: only the first `keep` bytes of each stream stay in memory, the rest is
// counted and dropped as it arrives.
struct Capture {
  std::size_t keep = SIZE_MAX;
  // Every chunk as read, stdout and stderr in the order they arrived (`err` tells which),
  // also the part that is not kept. Called on the loop; must not wait.
  std::function<void(bool err, std::string_view bytes)> on_output;
};

// Runs a program to its end with a time limit, collecting both outputs. On time-out the
// whole group is killed and reaped and `timed_out` is set. Once the program has exited,
// output still held open by something it left running in the background is read for
// `grace` at most, then the result is returned and the background process keeps running.
// Throws std::system_error when the program cannot be started. On cancel: kills the
// group, reaps, and passes the cancellation on.
asio::awaitable<Outcome> run(const Spec& spec, std::chrono::milliseconds limit,
                             std::chrono::milliseconds grace = std::chrono::milliseconds(300),
                             Capture capture = {});

}  // namespace orvantis::process
