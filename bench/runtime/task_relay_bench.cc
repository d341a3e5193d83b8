// Relay cost of the task stream: the test control plane streams N text events stamped
// with its monotonic clock; we read them once straight from the control plane and once
// through the bridge's /local/run, and report the latency per event (receive time minus
// stamp, one machine, one clock) and the events per second of each path.
//
//   task_relay_bench [events]    (run from the build folder's bin/ or set ORVANTIS_TEST_BIN_DIR)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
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
  double seconds = 0;
};

Result read_all(testing::EventReader& r) {
  Result res;
  long long start = now_ns();
  while (auto e = r.next()) {
    long long t = now_ns();
    Json j = Json::parse(*e);
    if (j.contains("t_ns")) res.latency_us.push_back((t - j["t_ns"].get<long long>()) / 1000.0);
  }
  res.seconds = (now_ns() - start) / 1e9;
  return res;
}

void report(const char* name, Result r) {
  std::sort(r.latency_us.begin(), r.latency_us.end());
  std::size_t n = r.latency_us.size();
  if (!n) {
    std::printf("%s: no events\n", name);
    return;
  }
  std::printf("%-22s %6zu events  median %8.1f us  p90 %8.1f us  %9.0f events/s\n", name, n,
              r.latency_us[n / 2], r.latency_us[n * 9 / 10], n / r.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  int events = argc > 1 ? std::atoi(argv[1]) : 20000;
  int paced = argc > 2 ? std::atoi(argv[2]) : 1000;
  // A flood for throughput, then a paced turn (one event per millisecond) for latency,
  // since under a flood the latency only measures the reader's backlog.
  Json flood = Json::array(), slow = Json::array();
  for (int i = 0; i < events; ++i) flood.push_back(Json{{"type", "text"}, {"text", "字"}});
  for (int i = 0; i < paced; ++i) slow.push_back(Json{{"type", "text"}, {"text", "字"}, {"delay_ms", 1}});
  Json script = Json::array({flood, slow, flood, slow});

  testing::TestControlPlane cp({"--account", "b@example.com:password1", "--token", "tok", "--stamp"});
  testing::http(cp.port, "POST", "/_test/script", script.dump());

  Json payload = Json{{"session_id", "bench"}, {"input", Json::array()}, {"tools", Json::array()}, {"system", ""}};
  std::vector<std::pair<std::string, std::string>> cp_headers = {{"Authorization", "Bearer tok"},
                                                                 {"Content-Type", "application/json"}};
  for (const char* phase : {"flood", "paced"}) {
    testing::EventReader direct(cp.port, "/api/agent/run", payload.dump(), cp_headers);
    report((std::string("direct, ") + phase).c_str(), read_all(direct));
  }

  Json cfg = Json{{"server", cp.url}, {"token", "tok"}, {"approval_mode", "auto"}, {"max_turns", 1}};
  testing::App app(testing::AppOptions{.config_json = cfg.dump()});
  std::vector<std::pair<std::string, std::string>> headers = {{"X-Local-Token", app.token},
                                                              {"Content-Type", "application/json"}};
  for (const char* phase : {"flood", "paced"}) {
    testing::EventReader relayed(app.port, "/local/run", R"({"prompt": "bench"})", headers);
    report((std::string("bridge, ") + phase).c_str(), read_all(relayed));
  }
  return 0;
}
