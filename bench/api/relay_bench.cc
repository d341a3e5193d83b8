// Relay cost of the control-plane event stream: what the client's reader thread, the
// hand-over to the loop and the per-line parsing add to the bare wire.
//
// The test control plane streams two kinds of turn, stamping each event with its
// monotonic clock as it writes it (--stamp):
//   burst: N events back to back — events per second;
//   paced: M events 5 ms apart — latency from the write to the consumer, per event.
// Each turn is read twice: by the client (api::run, events taken with next() by a
// coroutine on an io_context) and by a plain blocking socket that writes the
// request by hand and finds the "data: " lines in the raw bytes. The difference is
// the relay's cost.
//
// Usage: relay_bench [BIN_DIR] [N] [M] [ROUNDS]   (defaults: build dir, 20000, 200, 5)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/api/api.h"
#include "agent/api/request.h"

// Starts the test server as a child process with a script of two turns, one burst and one paced,
// then has two readers take the same turns and fill the same kind of Result. In each round the raw
// socket reads both turns before the client does, so every turn asked for must be read to its end
// or the later ones fall out of step. Rates and CPU costs are kept as one figure per round, while
// latencies from all counted rounds are pooled before percentiles are taken.
extern char** environ;

namespace {

using namespace orvantis;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// Server stamps and reader times can be subtracted because both come from a monotonic clock of the
// same machine. A wall clock here would make the latencies meaningless.
long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Owns the server process: the constructor returns only once the port is known, and the destructor
// ends the process.
struct TestCP {
  pid_t pid = -1;
  int port = 0;
  std::string url;

  TestCP(const std::string& bin, const std::string& script) {
    std::string program = bin + "/orvantis-testcp";
    std::vector<std::string> args = {program, "--port", "0", "--stamp", "--loop", "--die-with-parent",
                                     "--script", script, "--account", "bench@example.com:password1",
                                     "--token", "bench"};
    // The pointers lead into the strings of args, so args must stay unchanged until the spawn. The
    // closing null marks the end of the list.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the pipe, through which it reports the port it got for
    // "--port 0".
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start " + program);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's copy of the write end closed, a child that exits early gives end of file
    // below; otherwise the read would wait forever.
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    // The port is whatever follows the last colon, so a line ending in ":43210" gives 43210. An
    // empty line makes stoi throw.
    port = std::stoi(line.substr(line.rfind(':') + 1));
    url = "http://127.0.0.1:" + std::to_string(port);
  }
  ~TestCP() {
    // The kill only ends the process; waitpid then collects it so that no zombie stays behind.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

// User and system time are added up, in seconds. RUSAGE_SELF covers the client's reader thread but
// not the server, which is a child process.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Result {
  std::size_t events = 0;
  double seconds = 0;
  double cpu = 0;                   // of this process, every thread
  std::vector<double> latency_us;   // write by the server → taken by the reader
};

// Finds the stamp by text search, without parsing JSON. The key with its quotes, colon and space
// is 8 characters long, and stoll stops at the first character after the digits. Zero means no
// stamp, and read_raw then records no latency for that event.
long long stamp_of(std::string_view line) {
  std::size_t at = line.find("\"t_ns\": ");
  return at == std::string_view::npos ? 0 : std::stoll(std::string(line.substr(at + 8, 24)));
}

// The floor of the comparison: one blocking socket on the calling thread, with no JSON parsing and
// no hand-over between threads.
Result read_raw(int port, const std::string& payload) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  std::string req = "POST /api/agent/run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Accept: text/event-stream\r\nAuthorization: Bearer bench\r\nContent-Length: " +
                    std::to_string(payload.size()) + "\r\n\r\n" + payload;
  // The clock starts after the connect, so the raw figures cover the request and the stream but
  // not the connection set-up.
  auto start = Clock::now();
  double cpu0 = cpu_seconds();
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) throw std::runtime_error("write");
  Result r;
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // The end of the turn is the server closing the connection; a read error also ends the loop,
    // and main then sees too few events.
    if (n <= 0) break;
    // Taken once per read, before any searching, so all the events that arrive in one chunk share
    // the same arrival time.
    long long at = now_ns();
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t pos = 0, nl;
    while ((nl = pending.find('\n', pos)) != std::string::npos) {
      std::string_view line(pending.data() + pos, nl - pos);
      // The status line and the headers pass through this loop too and are skipped, as they do not
      // start with "data: ".
      if (line.starts_with("data: ")) {
        ++r.events;
        if (long long t = stamp_of(line)) r.latency_us.push_back((at - t) / 1000.0);
      }
      pos = nl + 1;
    }
    // Keeps only the unfinished line. After "data: a\ndata: b", one event is counted and "data: b"
    // waits for the next read to complete it.
    pending.erase(0, pos);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = cpu_seconds() - cpu0;
  close(fd);
  return r;
}

Result read_client(const std::string& url) {
  Result r;
  asio::io_context ctx;
  auto start = Clock::now();
  double cpu0 = cpu_seconds();
  // The lambda itself is handed over, not its result, so that co_spawn keeps the closure alive
  // while the coroutine runs. An exception is dropped by detached and shows up only as a wrong
  // event count in main.
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    api::RunRequest req;
    req.session_id = "bench";
    api::EventStream s = api::run(url, "bench", req);
    while (std::optional<Json> ev = co_await s.next()) {
      // The event is already a parsed Json here, so the latency includes the parsing as well as
      // the hand-over to the loop.
      long long at = now_ns();
      ++r.events;
      if (ev->contains("t_ns")) r.latency_us.push_back((at - (*ev)["t_ns"].get<long long>()) / 1000.0);
    }
  }, asio::detached);
  // Returns when the coroutine has finished and no work is left, so r is complete and the captured
  // references stay valid throughout.
  ctx.run();
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = cpu_seconds() - cpu0;
  return r;
}

// Sorts its own copy and takes the value at index p times the size, rounded down. With 5 values,
// .5 gives index 2, the middle one; with 1000, .99 gives index 990. The cap keeps p = 1 inside the
// list, and an empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = argc > 1 ? argv[1] : ORVANTIS_BIN_DIR;
  int burst = argc > 2 ? std::atoi(argv[2]) : 20000;
  int paced = argc > 3 ? std::atoi(argv[3]) : 200;
  int rounds = argc > 4 ? std::atoi(argv[4]) : 5;

  Json burst_turn = Json::array(), paced_turn = Json::array();
  for (int i = 0; i < burst; ++i)
    burst_turn.push_back(Json{{"type", "text"}, {"text", "一段模型的回答，大约四十个字节长。" + std::to_string(i)}});
  for (int i = 0; i < paced; ++i)
    paced_turn.push_back(Json{{"type", "text"}, {"text", "片段 " + std::to_string(i)}, {"delay_ms", 5}});
  std::filesystem::path script = std::filesystem::temp_directory_path() / "orvantis-relay-bench.json";
  // The temporary stream is closed at the end of this statement, so the script is fully on disk
  // before the server starts.
  std::ofstream(script) << dump_line(Json::array({burst_turn, paced_turn}));

  TestCP cp(bin, script.string());
  // Both readers send the session id "bench", and the raw body is built by the client library's
  // own function.
  std::string payload = dump_line(api::run_payload(api::RunRequest{"bench", Json::array(), Json::array(), "", "", {}}));

  std::vector<double> raw_rate, api_rate, raw_cpu, api_cpu, raw_lat, api_lat;
  for (int round = -1; round < rounds; ++round) {   // round -1 warms up and is not counted
    // The script alternates burst, paced; each reader takes one of each.
    Result rb = read_raw(cp.port, payload);
    Result rp = read_raw(cp.port, payload);
    Result ab = read_client(cp.url);
    Result ap = read_client(cp.url);
    // Checked in the warm-up round too. A short or swapped turn would make the rates and latencies
    // incomparable, so the run stops.
    if (rb.events != static_cast<std::size_t>(burst) || ab.events != static_cast<std::size_t>(burst) ||
        rp.events != static_cast<std::size_t>(paced) || ap.events != static_cast<std::size_t>(paced)) {
      std::fprintf(stderr, "event counts differ: raw %zu/%zu, client %zu/%zu\n", rb.events, rp.events, ab.events, ap.events);
      return 1;
    }
    if (round < 0) continue;
    raw_rate.push_back(rb.events / rb.seconds);
    // Microseconds of CPU per event: 0.2 s over 20000 events is 10.
    raw_cpu.push_back(rb.cpu * 1e6 / rb.events);
    api_cpu.push_back(ab.cpu * 1e6 / ab.events);
    api_rate.push_back(ab.events / ab.seconds);
    raw_lat.insert(raw_lat.end(), rp.latency_us.begin(), rp.latency_us.end());
    api_lat.insert(api_lat.end(), ap.latency_us.begin(), ap.latency_us.end());
  }
  std::printf("burst of %d events, %d rounds (medians)   events/s   reader CPU us/event\n", burst, rounds);
  std::printf("  raw socket                          %10.0f   %8.2f\n", percentile(raw_rate, .5), percentile(raw_cpu, .5));
  std::printf("  client on loop                      %10.0f   %8.2f\n", percentile(api_rate, .5), percentile(api_cpu, .5));
  std::printf("paced, %d events 5 ms apart x %d rounds: write -> reader latency in us\n", paced, rounds);
  std::printf("                   p50      p90      p99\n");
  std::printf("  raw socket     %7.1f  %7.1f  %7.1f\n", percentile(raw_lat, .5), percentile(raw_lat, .9), percentile(raw_lat, .99));
  std::printf("  client on loop %7.1f  %7.1f  %7.1f\n", percentile(api_lat, .5), percentile(api_lat, .9), percentile(api_lat, .99));
  // These are differences between percentiles, not percentiles of per-event differences, since the
  // two readers never see the same event.
  std::printf("  added          %7.1f  %7.1f  %7.1f\n", percentile(api_lat, .5) - percentile(raw_lat, .5),
              percentile(api_lat, .9) - percentile(raw_lat, .9), percentile(api_lat, .99) - percentile(raw_lat, .99));
  std::filesystem::remove(script);
  return 0;
}
