// Starting programs and waiting for their end on the bridge's event loop; the part of
// the platform layer that needs Asio. Only the process module above calls it.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <optional>

#if defined(_WIN32)
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

#include "platform/platform.h"

namespace orvantis::platform {

// Our end of a pipe to a child, read or written on the loop.
#if defined(_WIN32)
using PipeStream = boost::asio::windows::stream_handle;
#else
using PipeStream = boost::asio::posix::stream_descriptor;
#endif

struct SpawnRequest {
  const char* program = nullptr;   // a path, UTF-8
  char* const* argv = nullptr;     // null-terminated, UTF-8
  char* const* envp = nullptr;     // null-terminated "NAME=value", UTF-8; null: our own environment
  const char* cwd = nullptr;       // UTF-8; null: the current folder
  bool stdin_pipe = false;         // false: stdin is the null device
  bool capture_output = false;     // false: stdout and stderr go to the null device
  bool own_group = true;           // the child leads a new process group (a job of its own)
  // Runs the program confined (see Confinement); null: as it is. Ignored where the
  // system has no confinement (confinement_support().available is false).
  const Confinement* confine = nullptr;
};

struct Spawned {
  pid_t pid = -1;
  std::optional<PipeStream> in, out, err;  // set as the request asked, on the executor given
};

// Starts a program. Only the three standard streams reach it (no other descriptor or
// handle of ours, inheritable or not); on POSIX its signal mask is empty and the usual
// signals have their default actions. Throws std::system_error with the errno of the
// failure (ENOENT, EACCES, …).
//
// On Windows the command line is built from argv by the quoting rules the C runtime
// parses back, except for cmd.exe, which reads its own line: there "/c" (or "/k") takes
// everything after it verbatim, as `/d /s /c "…"`, so a command with quotes, spaces and
// `&` reaches cmd exactly as written. Every child runs in a job object that ends with
// this process, so a tree it starts cannot outlive the application.
Spawned spawn(boost::asio::any_io_executor ex, const SpawnRequest& request);

// Sends `sig` to the process group the child leads, or to the child alone. Windows has no
// signals: any of them ends the job (the child alone when it has none of its own).
void signal_process(pid_t pid, bool group, int sig);

// Ends the child's group, or the child alone, at once (SIGKILL; on Windows the job).
void kill_process(pid_t pid, bool group);

// Asks whether a child of ours has ended and reaps it when it has. `block` waits for
// the end. `code` is the exit code, or minus the signal number when a signal ended it.
struct Reaped {
  enum State { running, ended, gone } state = running;  // gone: not ours, or reaped already
  int code = 0;
};
Reaped reap(pid_t pid, bool block);

// Tells a coroutine on the loop when a child may have ended. The owner asks the system
// (reap without blocking) before each `changed`; a `changed` that follows an exit which
// happened after the watch was made, or after the previous `changed`, completes soon.
// Its owner uses it on the executor it was made with.
class ExitWatch {
 public:
  ExitWatch(boost::asio::any_io_executor ex, pid_t pid);
  ExitWatch(ExitWatch&&) noexcept;
  ExitWatch& operator=(ExitWatch&&) noexcept;
  ~ExitWatch();
  // Completes when the process may have changed its state. Waking without a change is
  // allowed, missing one is not. On cancel: throws system_error(operation_aborted).
  boost::asio::awaitable<void> changed();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A socket that another library owns and closes (the HTTP module's), watched on the
// loop. `wait` calls `ready` once the socket can be read (or written), or with
// operation_aborted when the watch goes first. The watch never closes the socket:
// drop it before the owner does. Windows has none: its HTTP module does its own I/O
// and hands no socket over (constructing one throws std::system_error).
class SocketWatch {
 public:
  SocketWatch(boost::asio::any_io_executor ex, int fd);
  ~SocketWatch();
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;
  void wait(bool write, std::function<void(boost::system::error_code)> ready);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvantis::platform
