// Exit waits through a pidfd, a descriptor the kernel makes readable when the process
// ends (Linux 5.3 and later); kernels without one are asked again on a short timer.
#include "platform/process.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace orvantis::platform {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::posix::stream_descriptor;

struct ExitWatch::Impl {
  asio::any_io_executor ex;
  std::optional<stream_descriptor> pidfd;
};

ExitWatch::ExitWatch(asio::any_io_executor ex, pid_t pid) : impl_(std::make_unique<Impl>()) {
  impl_->ex = ex;
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
    impl_->pidfd.emplace(ex, pfd);
  }
}
ExitWatch::ExitWatch(ExitWatch&&) noexcept = default;
ExitWatch& ExitWatch::operator=(ExitWatch&&) noexcept = default;
ExitWatch::~ExitWatch() = default;

asio::awaitable<void> ExitWatch::changed() {
  Impl& im = *impl_;
  // The reactor watches the pidfd edge-triggered: an exit that happened before this
  // wait was issued gives no new edge, so the timer bounds how long we can miss it.
  asio::steady_timer t(im.ex, std::chrono::milliseconds(im.pidfd ? 50 : 10));
  if (im.pidfd) {
    co_await (im.pidfd->async_wait(stream_descriptor::wait_read, asio::use_awaitable) ||
              t.async_wait(asio::use_awaitable));
  } else {
    co_await t.async_wait(asio::use_awaitable);
  }
}

}  // namespace orvantis::platform
