// Starting programs and waiting for their end on the bridge's event loop; the part of
// the platform layer that needs Asio. Only the process module above calls it.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "platform/platform.h"

namespace orvantis::platform {

struct SpawnRequest {
  const char* program = nullptr;   // a path
  char* const* argv = nullptr;     // null-terminated
  char* const* envp = nullptr;     // null-terminated; null: our own environment
  const char* cwd = nullptr;       // null: the current folder
  int stdin_fd = -1;               // -1: /dev/null
  int stdout_fd = -1;              // -1: /dev/null
  int stderr_fd = -1;              // -1: /dev/null
  bool own_group = true;           // the child leads a new process group
};
// Starts a program. Only the three standard streams reach it (no other descriptor of
// ours, close-on-exec or not); its signal mask is empty and the usual signals have their
// default actions. Returns the pid. Throws std::system_error with the errno of the
// failure (ENOENT, EACCES, …).
pid_t spawn(const SpawnRequest& request);

// Sends `sig` to the process group the child leads, or to the child alone.
void signal_process(pid_t pid, bool group, int sig);

// Tells a coroutine on the loop when a child may have ended. The owner asks the system
// (waitpid with WNOHANG) before each `changed`; a `changed` that follows an exit which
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

}  // namespace orvantis::platform
