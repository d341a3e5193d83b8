// The loop's side of an exchange run by the HTTP module on the program's event loop:
// a watch per socket the module names, one timer, and `done` handed on through the
// loop's queue (never from inside the module, which `done` may destroy).
//
// Every callback that reaches the loop later holds only a weak reference: a watch that
// is forgotten, or an exchange that ends, leaves its pending waits to complete on their
// own with nothing to touch.
#include "net/on_loop.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>

#include "net/http_module.h"
#include "platform/process.h"

namespace orvantis::net::transport {
namespace {

namespace asio = boost::asio;

class Driven final : public OnLoop {
 public:
  Driven(asio::any_io_executor ex, Done done, std::function<void()> settled)
      : ex_(ex), timer_(ex), done_(std::move(done)), settled_(std::move(settled)) {}

  ~Driven() override {
    // The module forgets its sockets and timer while it ends, through the hooks below,
    // so it goes first.
    exchange_.reset();
  }

  bool begin(const HttpModule& module, const Request& req, const Receiver& rx) {
    LoopHooks hooks{
        .watch = [this](int fd, bool read, bool write) { watch(fd, read, write); },
        .timer = [this](long long ms) { set_timer(ms); },
        .done = [this](std::optional<Failure> failure) { finish(std::move(failure)); },
    };
    exchange_ = module.start(req, rx, std::move(hooks));
    return exchange_ != nullptr;
  }

  void resume() override {
    if (exchange_) exchange_->resume();
  }

 private:
  struct Watch {
    std::unique_ptr<platform::SocketWatch> socket;
    bool read = false, write = false;         // what the module wants
    bool reading = false, writing = false;    // what is being waited for
  };

  void watch(int fd, bool read, bool write) {
    if (!read && !write) {
      // Off the reactor now, while the descriptor is still the module's: it is closed
      // next, and its number may come back at once for another socket.
      if (auto it = watches_.find(fd); it != watches_.end()) {
        it->second->socket.reset();
        watches_.erase(it);
      }
      return;
    }
    std::shared_ptr<Watch>& w = watches_[fd];
    if (!w) w = std::make_shared<Watch>(Watch{std::make_unique<platform::SocketWatch>(ex_, fd)});
    w->read = read;
    w->write = write;
    arm(fd, w);
  }

  void arm(int fd, const std::shared_ptr<Watch>& w) {
    if (w->read && !w->reading) {
      w->reading = true;
      w->socket->wait(false, [this, fd, weak = std::weak_ptr<Watch>(w)](boost::system::error_code ec) {
        if (auto w = weak.lock()) w->reading = false, ready(fd, w, ec, true);
      });
    }
    if (w->write && !w->writing) {
      w->writing = true;
      w->socket->wait(true, [this, fd, weak = std::weak_ptr<Watch>(w)](boost::system::error_code ec) {
        if (auto w = weak.lock()) w->writing = false, ready(fd, w, ec, false);
      });
    }
  }

  // A wait of `w` completed. Its watch still being alive means this object is too.
  void ready(int fd, const std::shared_ptr<Watch>& w, boost::system::error_code ec, bool read) {
    // Once the exchange is over, its connection may still be open (it ends with this
    // object): a socket the server closes must not be waited on again and again.
    if (ec || ended_ || !w->socket || !(read ? w->read : w->write)) return;
    exchange_->act(fd, read, !read);
    if (w->socket) arm(fd, w);   // still watched after what the module did
    settle();
  }

  // Last in a handler: the call may destroy this object, so it runs from a copy.
  void settle() {
    if (!settled_) return;
    std::function<void()> call = settled_;
    call();
  }

  void set_timer(long long ms) {
    if (ms < 0) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(ms));
    timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](boost::system::error_code ec) {
      if (ec || alive.expired() || !exchange_) return;
      exchange_->act(-1, false, false);
      settle();
    });
  }

  void finish(std::optional<Failure> failure) {
    ended_ = true;
    asio::post(ex_, [this, alive = std::weak_ptr<int>(alive_), failure = std::move(failure)]() mutable {
      if (alive.expired()) return;
      Done done = std::move(done_);   // the call may destroy this object
      if (done) done(std::move(failure));
    });
  }

  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  Done done_;
  std::function<void()> settled_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  bool ended_ = false;
  std::map<int, std::shared_ptr<Watch>> watches_;
  std::unique_ptr<LoopExchange> exchange_;
};

}  // namespace

std::unique_ptr<OnLoop> start(asio::any_io_executor ex, const Request& req, const Receiver& rx, Done done,
                              std::function<void()> settled) {
  const HttpModule* module = opened_module();
  if (!module || !module->start) return nullptr;
  auto driven = std::make_unique<Driven>(ex, std::move(done), std::move(settled));
  if (!driven->begin(*module, req, rx)) return nullptr;
  return driven;
}

}  // namespace orvantis::net::transport
