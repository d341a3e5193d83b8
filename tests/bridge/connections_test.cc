// The bridge's connections under hostile clients, over raw sockets: a request is judged
// on its head before its body is read, bodies are bounded per route, idle and half-open
// connections are closed, the number of connections is capped, and a process out of
// descriptors keeps serving once room comes back.
//
// Waits are bounded by receive time-outs far above what an answer needs; a reply that
// does come within them can only have come from the head alone, since no body is sent.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "routes_fixture.h"

namespace orvantis::bridge {
namespace {

constexpr int WAIT_SECONDS = 20;

int open_socket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  timeval tv{WAIT_SECONDS, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool connect_to(int fd, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

int dial(int port) {
  int fd = open_socket();
  if (!connect_to(fd, port)) {
    ::close(fd);
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  return fd;
}

void send_text(int fd, const std::string& s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Bytes until the peer closes, or until the receive time-out ("" then, with *timed_out).
std::string read_to_end(int fd, bool* timed_out = nullptr) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (timed_out) *timed_out = true;
    }
    return out;
  }
}

// One reply with its head and Content-Length body (the connection may stay open).
std::string read_reply(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    std::size_t end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t at = out.find("Content-Length: ");
      std::size_t len = at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
      if (out.size() >= end + 4 + len) return out;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

int status_of(const std::string& reply) {
  return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(reply.substr(9, 3)) : 0;
}

class Connections : public RoutesTest {
 protected:
  void SetUp() override { start(); }
  std::string head(const std::string& method, const std::string& target, const std::string& extra) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
  }
  void set_limits(std::chrono::milliseconds idle, std::size_t max_connections,
                  std::chrono::milliseconds evict_after = std::chrono::milliseconds(250)) {
    on_loop([&] {
      bridge->limits.idle = idle;
      bridge->limits.max_connections = max_connections;
      bridge->limits.evict_after = evict_after;
      return 0;
    });
  }
};

TEST_F(Connections, ARequestIsRefusedOnItsHeadWithoutWaitingForItsBody) {
  // Longer than any wait below: a reply can only come from the head.
  set_limits(std::chrono::minutes(10), 128);
  const std::string huge = "Content-Type: application/json\r\nContent-Length: 50000000\r\n";
  const std::string with_token = "X-Local-Token: " + token + "\r\n";
  // Same length, first character changed (a fixed "x" would be the token itself now and then).
  const std::string wrong = std::string(1, token[0] == 'x' ? 'y' : 'x') + token.substr(1);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string detail;
  } cases[] = {
      {"no token", head("POST", "/local/mode", huge), 403, "本机令牌不正确"},
      {"wrong token", head("POST", "/local/mode", huge + "X-Local-Token: " + wrong + "\r\n"), 403,
       "本机令牌不正确"},
      {"foreign host", "POST /local/mode HTTP/1.1\r\nHost: evil.example\r\n" + huge + with_token + "\r\n", 403,
       "拒绝访问：请求的主机名不是本机地址"},
      {"unknown path", head("POST", "/local/nothing", huge + with_token), 404, "接口不存在"},
      {"over the route's limit", head("POST", "/local/mode", huge + with_token), 413, "请求内容太大"},
      {"over the limit of a route without a body", head("GET", "/local/info", "Content-Length: 100000\r\n" + with_token),
       413, "请求内容太大"},
      {"one chunk over the limit", head("POST", "/local/mode", "Transfer-Encoding: chunked\r\n" + with_token) + "200000\r\n",
       413, "请求内容太大"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = dial(port);
    send_text(fd, c.request);
    bool timed_out = false;
    std::string reply = read_to_end(fd, &timed_out);
    ::close(fd);
    EXPECT_FALSE(timed_out) << "the connection must end after the reply: its body is never read";
    EXPECT_EQ(status_of(reply), c.status) << reply;
    EXPECT_NE(reply.find(R"({"detail":")" + c.detail + "\"}"), std::string::npos) << reply;
    EXPECT_NE(reply.find("X-Frame-Options: DENY"), std::string::npos);
  }

  // A body within the limit is read and the connection stays usable.
  int fd = dial(port);
  std::string body = R"({"mode": "smart"})";
  send_text(fd, head("POST", "/local/mode", "Content-Length: " + std::to_string(body.size()) + "\r\n" + with_token) + body);
  EXPECT_EQ(status_of(read_reply(fd)), 200);
  send_text(fd, head("GET", "/local/info", with_token));
  EXPECT_EQ(status_of(read_reply(fd)), 200);
  ::close(fd);
  EXPECT_EQ(on_loop([&] { return bridge->state.mode; }), "smart");
}

TEST_F(Connections, IdleAndHalfOpenConnectionsAreClosed) {
  set_limits(std::chrono::milliseconds(200), 128);
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"silent", ""},
      {"half a head", head("GET", "/local/info", "").substr(0, 20)},
      {"head without its body", head("POST", "/local/mode", "Content-Length: 100\r\nX-Local-Token: " + token + "\r\n")},
      {"idle after a reply", head("GET", "/local/info", "X-Local-Token: " + token + "\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = dial(port);
    if (!c.sent.empty()) send_text(fd, c.sent);
    bool timed_out = false;
    std::string got = read_to_end(fd, &timed_out);
    ::close(fd);
    EXPECT_FALSE(timed_out) << "the bridge must close the connection";
    if (std::string(c.name) == "idle after a reply") {
      EXPECT_EQ(status_of(got), 200);
    } else {
      EXPECT_EQ(got, "");
    }
  }
}

TEST_F(Connections, AtTheCapTheLongestWaitingConnectionGivesWayAndBusyOnesNever) {
  set_limits(std::chrono::minutes(10), 3, std::chrono::milliseconds(200));
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    int fd = dial(port);
    // A whole exchange proves the connection is being served, hence counted; it then
    // waits for its next request.
    send_text(fd, head("GET", "/local/info", "X-Local-Token: " + token + "\r\n"));
    ASSERT_EQ(status_of(read_reply(fd)), 200);
    held.push_back(fd);
  }
  // Once the held ones have waited longer than the grace a newcomer's head is given.
  ::usleep(300000);
  int extra = dial(port);
  send_text(extra, head("GET", "/local/info", "X-Local-Token: " + token + "\r\nConnection: close\r\n"));
  EXPECT_EQ(status_of(read_to_end(extra)), 200) << "a new request is served at the cap";
  ::close(extra);
  bool timed_out = false;
  EXPECT_EQ(read_to_end(held.front(), &timed_out), "");
  EXPECT_FALSE(timed_out) << "the connection that waited longest was closed to make room";
  for (int fd : held) ::close(fd);
  held.clear();

  // Requests past their head (here: bodies still coming) are never cut for a newcomer.
  for (int i = 0; i < 3; ++i) {
    int fd = dial(port);
    send_text(fd, head("POST", "/local/mode", "X-Local-Token: " + token +
                                                 "\r\nContent-Type: application/json\r\nContent-Length: 20\r\n") +
                      "{\"mode\"");
    held.push_back(fd);
  }
  // The bridge takes each head on its own time; wait until all three are past it.
  int status = 200;
  for (int attempt = 0; attempt < 200 && status == 200; ++attempt) {
    int fd = dial(port);
    send_text(fd, head("GET", "/local/info", "X-Local-Token: " + token + "\r\nConnection: close\r\n"));
    status = status_of(read_to_end(fd));
    ::close(fd);
    if (status == 200) ::usleep(20000);
  }
  EXPECT_EQ(status, 0) << "a connection over the cap with none waiting is closed at once";
  for (int fd : held) ::close(fd);

  // Room comes back once they end.
  for (int attempt = 0; attempt < 200 && status != 200; ++attempt) {
    int fd = dial(port);
    send_text(fd, head("GET", "/local/info", "X-Local-Token: " + token + "\r\nConnection: close\r\n"));
    status = status_of(read_to_end(fd));
    ::close(fd);
    if (status != 200) ::usleep(20000);
  }
  EXPECT_EQ(status, 200);
}

// How many descriptors this process has open.
std::size_t open_fds() {
  auto it = stdfs::directory_iterator("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(stdfs::begin(it), stdfs::end(it)));
}

TEST_F(Connections, OutOfDescriptorsHalfOpenConnectionsGiveWayToARealRequest) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer checks a virtual call's object through a pipe it opens
  // on the spot; in a process out of descriptors, which is what this case brings about,
  // that fails and every such call is reported as made on an "invalid vptr", which ends
  // the run. The release build runs this case.
  GTEST_SKIP() << "the descriptor flood is run by the release build";
#endif
  // Half-open connections never time out here: room must come from closing them.
  set_limits(std::chrono::minutes(10), 128);
  constexpr int FLOOD = 256;
  // Made before the limit is lowered: this process's own request needs no new descriptor.
  int probe = open_socket();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child waits on `hold` for as long as this process has its writing end: it is
  // gone with us even if we end abruptly, and never keeps the test's output open.
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const std::string partial = head("GET", "/", "").substr(0, 16);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // New descriptors take the lowest free numbers below the limit: about 16 are left.
  low.rlim_cur = static_cast<rlim_t>(open_fds() + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  // The flood comes from a child with the usual limit; it holds its ends open until it is let go.
  pid_t child = ::fork();
  if (child == 0) {
    ::setrlimit(RLIMIT_NOFILE, &saved);
    static int fds[FLOOD];
    for (int& fd : fds) {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || !connect_to(fd, port)) ::_exit(1);
      ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    }
    ::write(ready[1], "r", 1);
    ::close(hold[1]);
    char none;
    while (::read(hold[0], &none, 1) != 0) {
    }
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  // The child holds the test's output open: it must end on every way out of the test,
  // a failed assertion included, or the runner waits for it forever.
  struct Reaper {
    pid_t pid;
    int hold;
    ~Reaper() {
      ::close(hold);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{child, hold[1]};
  ::close(ready[1]);
  ::close(hold[0]);
  char flag = 0;
  ASSERT_EQ(::read(ready[0], &flag, 1), 1) << "the child could not open its connections";
  ::close(ready[0]);

  ASSERT_TRUE(connect_to(probe, port));
  send_text(probe, head("GET", "/local/info", "X-Local-Token: " + token + "\r\nConnection: close\r\n"));
  bool timed_out = false;
  std::string reply = read_to_end(probe, &timed_out);
  ::close(probe);

  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(status_of(reply), 200) << reply;
}

}  // namespace
}  // namespace orvantis::bridge
