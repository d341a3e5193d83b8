// Serving one HTTP application on a public and an administration port from one
// background thread.
//
// The helpers do not know HTTP: the application starts a server for each config on the
// thread's loop and says how to stop it. What they decide is where each server listens
// and whom it believes: the administration server is always on 127.0.0.1, so it is
// never reachable from another computer, and forwarded headers count only on a
// public server away from loopback and only when they come from a configured proxy —
// otherwise any client could claim any address or scheme.
#include "deskrun/net.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <mutex>

#include "common/error.h"
#include "common/log.h"
#include "common/text.h"

namespace orvantis::deskrun {

namespace asio = boost::asio;

struct Server::Shared {
  std::mutex lock;
  std::shared_ptr<asio::io_context> io;
  std::function<void()> stop;  // the application's, once started
  int port = 0;
};

Server::Server(ServerConfig config) : config_(std::move(config)), shared_(std::make_shared<Shared>()) {}
Server::~Server() = default;

int Server::port() const {
  std::lock_guard g(shared_->lock);
  return shared_->port;
}

void Server::stop() {
  // Runs on the loop after the start that serve_both posted first, so a server that
  // has not started yet is stopped right after it does.
  // The handler holds the state weakly: posted to a loop that has already ended, it
  // would otherwise keep the loop alive through the state that owns the loop.
  asio::post(*shared_->io, [weak = std::weak_ptr<Shared>(shared_)] {
    std::shared_ptr<Shared> s = weak.lock();
    if (!s) return;
    std::function<void()> stop;
    {
      std::lock_guard g(s->lock);
      stop = std::move(s->stop);
      s->stop = nullptr;
    }
    if (stop) stop();
  });
}

Serving serve_both(HttpApp app, const std::string& host, int port, int admin_port,
                   std::vector<std::string> trusted_proxies) {
  auto io = std::make_shared<asio::io_context>();
  bool away_from_loopback = host != "127.0.0.1";

  Serving serving;
  ServerConfig public_config{host, port, true, away_from_loopback,
                             away_from_loopback ? std::move(trusted_proxies) : std::vector<std::string>{}};
  serving.servers.push_back(std::make_shared<Server>(std::move(public_config)));
  if (admin_port != 0) serving.servers.push_back(std::make_shared<Server>(ServerConfig{"127.0.0.1", admin_port}));

  for (const std::shared_ptr<Server>& server : serving.servers) {
    server->shared_->io = io;
    asio::post(*io, [app, config = server->config(), s = server->shared_, &loop = *io] {
      Listening listening = app(loop, config);
      std::lock_guard g(s->lock);
      s->port = listening.port;
      s->stop = std::move(listening.stop);
    });
  }

  serving.thread = std::thread([io] {
    // A failing server (a port that cannot be bound) is reported; the others keep
    // serving, and the thread ends once every server has run out of work.
    for (;;) {
      try {
        io->run();
        return;
      } catch (const std::exception& e) {
        log::print(fmt::format("服务退出：{}", describe(e)));
      }
    }
  });
  return serving;
}

Serving serve_in_thread(HttpApp app, int port, const std::string& host) {
  return serve_both(std::move(app), host, port, 0);
}

ClientInfo forwarded_client(const ServerConfig& config, const std::string& peer, const std::string& scheme,
                            std::string_view x_forwarded_for, std::string_view x_forwarded_proto) {
  auto trusted = [&](std::string_view address) {
    for (const std::string& t : config.trusted_proxies)
      if (t == address) return true;
    return false;
  };
  ClientInfo info{peer, scheme};
  if (!config.proxy_headers || !trusted(peer)) return info;

  std::string proto = text::to_lower_ascii(text::trim(x_forwarded_proto));
  if (!proto.empty()) info.scheme = proto;

  // Each proxy appends the address it received from; walking back from the right,
  // the first address that is not one of our proxies is the client. Entries further
  // left were written by the client itself and prove nothing.
  std::vector<std::string> hops = text::split(x_forwarded_for, ',');
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    std::string hop = text::trim(*it);
    if (hop.empty()) continue;
    info.address = hop;
    if (!trusted(hop)) break;
  }
  return info;
}

}  // namespace orvantis::deskrun
