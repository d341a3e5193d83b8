#include "platform/process.h"

#include <boost/asio/posix/stream_descriptor.hpp>

namespace orvantis::platform {

struct SocketWatch::Impl {
  boost::asio::posix::stream_descriptor socket;
};

SocketWatch::SocketWatch(boost::asio::any_io_executor ex, int fd)
    : impl_(new Impl{boost::asio::posix::stream_descriptor(ex, fd)}) {}

// release() takes the descriptor off the reactor (failing what still waits) and leaves
// it open for its owner.
SocketWatch::~SocketWatch() { impl_->socket.release(); }

void SocketWatch::wait(bool write, std::function<void(boost::system::error_code)> ready) {
  using Descriptor = boost::asio::posix::stream_descriptor;
  impl_->socket.async_wait(write ? Descriptor::wait_write : Descriptor::wait_read, std::move(ready));
}

}  // namespace orvantis::platform
