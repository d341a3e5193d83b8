// Relay cost of the task stream, against its floor. The test control plane streams
// events stamped with its monotonic clock; each is read three ways in interleaved
// rounds:
//   direct   straight from the control plane;
//   bare hop through a relay that does nothing but read() from the control plane and
//            write() to the reader (a child process, one connection at a time): the
//            least any relay can cost;
//   bridge   through the app's /local/run (one turn per task).
// Latency is receive time minus stamp (one machine, one clock), taken on a paced turn
// (one event per millisecond), since under a flood it only measures backlogs. The
// flood turn gives events per second; when the direct path is no faster than the
// others, the reader of this benchmark is what limits all three, and it says so.
//
// Last, memory: the app's resident and peak set before and after a flood that the
// reader leaves unread for a while, which an unbounded queue would hold whole.
//
//   task_relay_bench [flood events] [paced events] [rounds] [memory flood events]
//   (run from the build folder's bin/ or set ORVANTIS_TEST_BIN_DIR)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "support.h"

using namespace orvantis;

namespace {

long long now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

struct Result {
  std::vector<double> latency_us;
  std::size_t events = 0;
  double seconds = 0;
};

Result read_all(testing::EventReader& r) {
  Result res;
  long long start = now_ns();
  while (auto e = r.next()) {
    long long t = now_ns();
    ++res.events;
    std::size_t at = e->find("\"t_ns\"");
    if (at != std::string::npos) {
      long long stamp = std::atoll(e->c_str() + e->find(':', at) + 1);
      res.latency_us.push_back((t - stamp) / 1000.0);
    }
  }
  res.seconds = (now_ns() - start) / 1e9;
  return res;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The bare relay: accepts a connection, connects to the control plane, then copies
// bytes both ways with plain read() and write() until either side closes.
int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
  return fd;
}

void copy(int from, int to) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(to, buf + off, static_cast<std::size_t>(n - off));
      if (w <= 0) return;
      off += w;
    }
  }
  shutdown(to, SHUT_WR);
}

struct BareRelay {
  pid_t pid = -1;
  int port = 0;
  explicit BareRelay(int upstream) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(lfd, 8);
    pid = fork();
    if (pid != 0) {
      close(lfd);
      return;
    }
    for (;;) {
      int c = accept(lfd, nullptr, nullptr);
      if (c < 0) _exit(0);
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int u = connect_to(upstream);
      std::thread up([c, u] { copy(c, u); });
      copy(u, c);
      up.join();
      close(c);
      close(u);
    }
  }
  ~BareRelay() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

// Resident and peak resident set of a process, in kB.
std::pair<long, long> memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atol(line.c_str() + 6);
  }
  return {rss, hwm};
}

}  // namespace

int main(int argc, char** argv) {
  int flood_n = argc > 1 ? std::atoi(argv[1]) : 20000;
  int paced_n = argc > 2 ? std::atoi(argv[2]) : 300;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  int memory_n = argc > 4 ? std::atoi(argv[4]) : 100000;

  Json flood = Json::array(), paced = Json::array(), big = Json::array();
  for (int i = 0; i < flood_n; ++i) flood.push_back(Json{{"type", "text"}, {"text", "字"}});
  for (int i = 0; i < paced_n; ++i) paced.push_back(Json{{"type", "text"}, {"text", "字"}, {"delay_ms", 1}});
  for (int i = 0; i < memory_n; ++i)
    big.push_back(Json{{"type", "text"}, {"text", "一段模型的回答，大约四十个字节长。" + std::to_string(i)}});

  testing::TestControlPlane cp({"--account", "b@example.com:password1", "--token", "tok", "--stamp"});
  BareRelay bare(cp.port);
  Json cfg = Json{{"server", cp.url}, {"token", "tok"}, {"approval_mode", "auto"}, {"max_turns", 1}};
  testing::App app(testing::AppOptions{.config_json = cfg.dump()});

  Json payload = Json{{"session_id", "bench"}, {"input", Json::array()}, {"tools", Json::array()}, {"system", ""}};
  std::vector<std::pair<std::string, std::string>> cp_headers = {{"Authorization", "Bearer tok"},
                                                                 {"Content-Type", "application/json"}};
  std::vector<std::pair<std::string, std::string>> app_headers = {{"X-Local-Token", app.token},
                                                                  {"Content-Type", "application/json"}};
  auto direct = [&] { testing::EventReader r(cp.port, "/api/agent/run", payload.dump(), cp_headers); return read_all(r); };
  auto hop = [&] { testing::EventReader r(bare.port, "/api/agent/run", payload.dump(), cp_headers); return read_all(r); };
  auto bridge = [&] { testing::EventReader r(app.port, "/local/run", R"({"prompt": "bench"})", app_headers); return read_all(r); };

  const char* names[3] = {"direct", "bare relay hop", "bridge /local/run"};
  std::vector<double> rate[3], lat[3], p50[3];
  for (int round = -1; round < rounds; ++round) {  // round -1 warms up and is not counted
    Json script = Json::array();
    for (int i = 0; i < 3; ++i) script.push_back(flood), script.push_back(paced);
    testing::http(cp.port, "POST", "/_test/script", script.dump());
    Result got[3][2];
    for (int path = 0; path < 3; ++path) {
      auto read = path == 0 ? std::function<Result()>(direct) : path == 1 ? std::function<Result()>(hop) : bridge;
      got[path][0] = read();
      got[path][1] = read();
    }
    for (int path = 0; path < 3; ++path) {
      if (got[path][0].events < static_cast<std::size_t>(flood_n) || got[path][1].events < static_cast<std::size_t>(paced_n)) {
        std::fprintf(stderr, "%s lost events: %zu/%d, %zu/%d\n", names[path], got[path][0].events, flood_n,
                     got[path][1].events, paced_n);
        return 1;
      }
      if (round < 0) continue;
      rate[path].push_back(got[path][0].events / got[path][0].seconds);
      p50[path].push_back(pct(got[path][1].latency_us, .5));
      lat[path].insert(lat[path].end(), got[path][1].latency_us.begin(), got[path][1].latency_us.end());
    }
  }

  std::printf("paced: %d events 1 ms apart x %d rounds; flood: %d events (medians of rounds)\n", paced_n, rounds, flood_n);
  std::printf("%-20s %9s %9s %9s %12s\n", "path", "p50 us", "p90 us", "added", "flood ev/s");
  double direct_p50 = pct(p50[0], .5);
  for (int path = 0; path < 3; ++path)
    std::printf("%-20s %9.1f %9.1f %9.1f %12.0f\n", names[path], pct(p50[path], .5), pct(lat[path], .9),
                pct(p50[path], .5) - direct_p50, pct(rate[path], .5));
  double hop_p50 = pct(p50[1], .5), bridge_p50 = pct(p50[2], .5);
  std::printf("bridge / bare hop at p50: %.2f x (latency), %.2f x (added over direct)\n", bridge_p50 / hop_p50,
              (bridge_p50 - direct_p50) / std::max(1.0, hop_p50 - direct_p50));
  if (pct(rate[0], .5) < 1.2 * std::max(pct(rate[1], .5), pct(rate[2], .5)))
    std::printf("note: the direct path is not clearly faster in the flood, so this benchmark's own reader "
                "limits the events per second of all paths\n");

  // Memory: the reader takes one event, leaves the rest unread for two seconds, then
  // reads on. A bounded relay slows its control-plane reader meanwhile.
  testing::http(cp.port, "POST", "/_test/script", Json::array({big}).dump());
  auto [rss0, hwm0] = memory_of(app.proc->pid());
  testing::EventReader r(app.port, "/local/run", R"({"prompt": "bench"})", app_headers);
  std::size_t n = r.next() ? 1 : 0;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto [rss1, hwm1] = memory_of(app.proc->pid());
  while (r.next()) ++n;
  auto [rss2, hwm2] = memory_of(app.proc->pid());
  std::printf("memory, %d-event flood read late: events %zu; RSS %ld -> %ld (paused) -> %ld kB; peak %ld -> %ld kB\n",
              memory_n, n, rss0, rss1, rss2, hwm0, std::max(hwm1, hwm2));
  return 0;
}
