// The serving helpers with a small real application: a TCP server that answers every
// connection with the host it was configured for. Every address is on loopback;
// 127.0.0.2 stands for a host other than 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>

#include "deskrun/net.h"

namespace orvantis::deskrun {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The port is bound before this returns, so a port that is taken shows up as an exception from the
// acceptor's constructor. With port 0 the system picks one, which is why the result reports the
// acceptor's port and not the configured one.
Listening answer_with_host(asio::io_context& io, const ServerConfig& config) {
  // The accept loop and the stop function share ownership, so the acceptor exists until both are
  // gone.
  auto acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address(config.host), config.port));
  // The lambda itself is handed over, not the result of calling it. Its captures live in the
  // lambda object and not in the coroutine's frame, and co_spawn keeps that object until the
  // coroutine ends.
  asio::co_spawn(io, [acceptor, host = config.host]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      // Closing the acceptor makes the waiting accept finish with an error, and leaving the loop
      // here is what ends the coroutine.
      if (ec) co_return;
      // Errors come back as a value that is dropped, so a client that leaves early does not end
      // the server. The socket closes at the end of the pass, which tells the client that the
      // answer is complete.
      co_await asio::async_write(socket, asio::buffer(host), asio::as_tuple(asio::use_awaitable));
    }
  }, asio::detached);
  return {acceptor->local_endpoint().port(), [acceptor] { acceptor->close(); }};
}

// What the server at host:port answers, or "" when nothing listens there.
std::string ask(const std::string& host, int port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port)), ec);
  if (ec) return "";
  std::string reply;
  // The read goes on until the server closes the connection, so an end-of-file error is the normal
  // outcome and the code is not checked.
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  return reply;
}

// The port reads 0 until the server listens. After ten seconds without one the 0 is returned, and
// the caller's check on the port or the answer fails instead of the test hanging.
int wait_port(const Server& server) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.port() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return server.port();
}

int unused_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The acceptor closes on return, which leaves the number free for the caller to bind.
  return a.local_endpoint().port();
}

TEST(ServeBoth, KeepsTheAdministrationServerOnLoopbackWhateverTheHost) {
  int admin_port = unused_port();
  Serving s = serve_both(answer_with_host, "127.0.0.2", 0, admin_port, {"127.0.0.9"});
  ASSERT_EQ(s.servers.size(), 2u);
  const ServerConfig& pub = s.servers[0]->config();
  const ServerConfig& admin = s.servers[1]->config();
  EXPECT_EQ(pub.host, "127.0.0.2");
  EXPECT_TRUE(pub.access_log);
  EXPECT_TRUE(pub.proxy_headers);
  EXPECT_EQ(pub.trusted_proxies, std::vector<std::string>{"127.0.0.9"});
  EXPECT_EQ(admin.host, "127.0.0.1");
  EXPECT_EQ(admin.port, admin_port);
  EXPECT_FALSE(admin.access_log);
  EXPECT_FALSE(admin.proxy_headers);

  int pub_port = wait_port(*s.servers[0]);
  ASSERT_EQ(wait_port(*s.servers[1]), admin_port);
  EXPECT_EQ(ask("127.0.0.2", pub_port), "127.0.0.2");
  EXPECT_EQ(ask("127.0.0.1", admin_port), "127.0.0.1");
  EXPECT_EQ(ask("127.0.0.2", admin_port), "");

  for (auto& server : s.servers) server->stop();
  s.thread.join();  // ends once every server has ended
}

TEST(ServeBoth, BelievesNoForwardedHeadersOnLoopback) {
  Serving s = serve_both(answer_with_host, "127.0.0.1", 0, 0, {"127.0.0.9"});
  // The administration port of 0 means that no second server is made.
  ASSERT_EQ(s.servers.size(), 1u);
  EXPECT_FALSE(s.servers[0]->config().proxy_headers);
  EXPECT_TRUE(s.servers[0]->config().trusted_proxies.empty());
  s.servers[0]->stop();  // before it has even started: it stops right after
  s.thread.join();

  Serving t = serve_in_thread(answer_with_host, 0);
  EXPECT_EQ(t.servers.size(), 1u);
  EXPECT_EQ(t.servers[0]->config().host, "127.0.0.1");
  EXPECT_EQ(ask("127.0.0.1", wait_port(*t.servers[0])), "127.0.0.1");
  t.servers[0]->stop();
  t.thread.join();
}

TEST(ServeBoth, ReportsAPortThatCannotBeBoundAndKeepsServingTheOther) {
  asio::io_context io;
  // This listener is held until the test ends, so the administration server cannot bind the same
  // port.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int admin_port = taken.local_endpoint().port();

  ::testing::internal::CaptureStdout();
  Serving s = serve_both(answer_with_host, "127.0.0.2", 0, admin_port);
  int pub_port = wait_port(*s.servers[0]);
  EXPECT_EQ(ask("127.0.0.2", pub_port), "127.0.0.2");
  s.servers[0]->stop();
  // The message may be printed from the serving thread, so the output is read after that thread
  // has ended.
  s.thread.join();
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("服务退出：OSError: "), std::string::npos) << printed;
  // A server that could not bind keeps the port 0, the same value as before a start.
  EXPECT_EQ(s.servers[1]->port(), 0);
}

TEST(ForwardedClient, TrustsForwardedHeadersOnlyFromConfiguredProxies) {
  ServerConfig behind_proxy{"0.0.0.0", 80, true, true, {"10.0.0.1", "10.0.0.2"}};
  // The peer used below is on this list too, so it is the configuration's switched-off flag and
  // not an unknown proxy that makes the headers be ignored.
  ServerConfig on_loopback{"127.0.0.1", 80, true, false, {"10.0.0.1"}};
  struct Case {
    const char* name;
    // The cases refer to the configurations above without copying them, so those must outlive the
    // table.
    const ServerConfig& config;
    std::string peer, xff, xfp;
    ClientInfo want;
  } cases[] = {
      {"peer that is no proxy", behind_proxy, "203.0.113.5", "1.2.3.4", "https", {"203.0.113.5", "http"}},
      {"trusted proxy", behind_proxy, "10.0.0.1", "1.2.3.4", " HTTPS ", {"1.2.3.4", "https"}},
      {"client-written entries on the left prove nothing", behind_proxy, "10.0.0.1", "6.6.6.6, 1.2.3.4, 10.0.0.2",
       "", {"1.2.3.4", "http"}},
      {"trusted proxy without headers", behind_proxy, "10.0.0.2", "", "", {"10.0.0.2", "http"}},
      {"server on loopback ignores them", on_loopback, "10.0.0.1", "1.2.3.4", "https", {"10.0.0.1", "http"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientInfo got = forwarded_client(c.config, c.peer, "http", c.xff, c.xfp);
    EXPECT_EQ(got.address, c.want.address);
    EXPECT_EQ(got.scheme, c.want.scheme);
  }
}

}  // namespace
}  // namespace orvantis::deskrun
