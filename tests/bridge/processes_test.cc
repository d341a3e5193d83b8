// Programs left running, end to end: the real program, logged in against the test
// control plane, starts them from scripted tool calls; the tests read the task streams
// and the list route, talk to a started server over a real socket and look for the
// processes in /proc.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include "common/fs.h"
#include "common/json.h"
#include "support.h"

namespace orvantis {
namespace {

using namespace std::chrono_literals;
using testing::App;
using testing::AppOptions;
using testing::EventReader;
using testing::TestControlPlane;

// A small web server that starts a child of its own (a sleep named by its argument,
// in the same process group) and says where it listens once it does.
const char* SERVER_PY = R"(import http.server, subprocess, sys
subprocess.Popen(["sleep", sys.argv[1]])
class Hello(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"hello from the background"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
server = http.server.HTTPServer(("127.0.0.1", 0), Hello)
print("serving on http://127.0.0.1:%d/" % server.server_port, flush=True)
server.serve_forever()
)";

Json call(const std::string& name, Json args, const std::string& id) {
  return Json{{"type", "tool_call"}, {"name", name}, {"arguments", std::move(args)}, {"call_id", id}};
}
Json say(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }

// The processes, zombies left out, whose command line holds `marker` (shells excepted)
// or, with `group`, that are in that process group.
bool alive_matching(const std::function<bool(const std::string& cmdline, long group)>& match) {
  for (auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = fs::read_file(entry.path() / "cmdline").value_or("");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    std::string stat = fs::read_file(entry.path() / "stat").value_or("");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    char state = 0;
    long parent = 0, group = -1;
    std::sscanf(stat.c_str() + close + 2, "%c %ld %ld", &state, &parent, &group);
    if (match(cmdline, group)) return true;
  }
  return false;
}
bool process_alive(const std::string& marker) {
  return alive_matching([&](const std::string& cmd, long) { return cmd.find(marker) != std::string::npos && cmd.find("sh -") == std::string::npos; });
}
bool group_alive(long group) {
  return alive_matching([&](const std::string&, long g) { return g == group; });
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

class Processes : public ::testing::Test {
 protected:
  void start(const Json& script) {
    TearDown();
    cp.emplace(std::vector<std::string>{"--account", "me@example.com:password1", "--token", "tok-123"});
    Json cfg = {{"server", cp->url}, {"token", "tok-123"}, {"email", "me@example.com"}, {"approval_mode", "auto"}};
    app.emplace(AppOptions{.config_json = cfg.dump()});
    std::filesystem::create_directories(workspace());
    std::ofstream(workspace() / "server.py") << SERVER_PY;
    testing::http(cp->port, "POST", "/_test/script", script.dump());
  }
  // Runs a task to its end; its events, and the result of each call by its id.
  std::vector<Json> run(const std::string& prompt) {
    EventReader r(app->port, "/local/run", Json{{"prompt", prompt}}.dump(),
                  {{"X-Local-Token", app->token}, {"Content-Type", "application/json"}});
    std::vector<Json> events;
    for (auto& e : r.rest()) {
      events.push_back(Json::parse(e));
      if (events.back()["type"] == "tool_result") results[events.back()["call_id"]] = events.back()["output"];
    }
    return events;
  }
  Json listed() { return Json::parse(app->get("/local/processes").body)["processes"]; }
  std::vector<Json> run_requests() {
    std::vector<Json> out;
    for (auto& r : Json::parse(testing::http(cp->port, "GET", "/_test/requests").body))
      if (r["path"] == "/api/agent/run") out.push_back(Json::parse(r["body"].get<std::string>()));
    return out;
  }
  std::filesystem::path workspace() { return app->user_home() / "Documents/Orvantis"; }
  // The way out that ends what the app started, also after a failed assertion.
  void TearDown() override {
    if (app && app->proc) app->proc->stop(SIGTERM);
  }

  std::optional<TestControlPlane> cp;
  std::optional<App> app;
  std::map<std::string, std::string> results;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(Processes, AServerKeepsRunningAfterItsTaskIsReadAndIsStoppedWithItsWholeGroup) {
  start(Json::array({Json::array({call("start_process", {{"cmd", "python3 server.py 1007.5"}, {"name", "网站"}}, "c1")}),
                     Json::array({say("跑起来了")}),
                     Json::array({call("process_output", {{"id", "p1"}}, "c2")}),
                     Json::array({call("stop_process", {{"id", "p1"}}, "c3")}),
                     Json::array({say("停了")})}));
  std::vector<Json> first = run("把网站跑起来");
  std::string started = results["c1"];
  EXPECT_TRUE(has(started, "已在后台启动 p1（网站），仍在运行。")) << started;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(started, m, std::regex(R"(地址：http://127\.0\.0\.1:(\d+))"))) << started;
  int port = std::stoi(m[1]);
  EXPECT_TRUE(has(started, "serving on http://127.0.0.1:" + m[1].str())) << "the first output comes with it";
  EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](const Json& e) { return e["type"] == "process_started"; }));

  // The task is over; the server is not.
  Json p = listed()[0];
  EXPECT_EQ(p["id"], "p1");
  EXPECT_EQ(p["running"], true);
  EXPECT_EQ(p["address"], "http://127.0.0.1:" + m[1].str());
  long group = p["pid"];
  EXPECT_EQ(testing::http(port, "GET", "/").body, "hello from the background");
  ASSERT_TRUE(eventually([] { return process_alive("sleep 1007.5"); }));

  // The next task is told what runs, reads what it printed since, and stops it.
  std::vector<Json> second = run("看看，然后停掉");
  std::vector<Json> requests = run_requests();
  ASSERT_EQ(requests.size(), 5u);
  std::string system = requests[2]["system"];
  EXPECT_TRUE(has(system, "p1（网站）：python3 server.py 1007.5")) << system;
  EXPECT_TRUE(has(system, "http://127.0.0.1:" + m[1].str())) << system;
  std::string read = results["c2"];
  EXPECT_TRUE(read.starts_with("p1（网站）仍在运行")) << read;
  EXPECT_TRUE(has(read, "\"GET / HTTP/1.1\" 200")) << "the request it served, from its error stream: " << read;
  EXPECT_FALSE(has(read, "serving on")) << "what the first read gave is not given again";
  EXPECT_TRUE(results["c3"].starts_with("已停止 p1（网站），退出码")) << results["c3"];
  EXPECT_TRUE(std::any_of(second.begin(), second.end(), [](const Json& e) { return e["type"] == "process_ended" && e["stopped"] == true; }));

  EXPECT_TRUE(eventually([&] { return !group_alive(group); })) << "the whole group ends";
  EXPECT_FALSE(process_alive("sleep 1007.5"));
  EXPECT_THROW(testing::http(port, "GET", "/"), std::runtime_error);
  p = listed()[0];
  EXPECT_EQ(p["running"], false);
  EXPECT_EQ(p["stopped"], true);
}

// A program that ends at once is reported with its exit code; a flood of output is
// held to its latest part, and the model reads the end of it; "停止" and a move to
// another workspace each end what still runs.
TEST_F(Processes, AnEarlyExitAFloodOfOutputAndEveryWayTheyAreStopped) {
  const std::string flood = "head -c 20000000 /dev/zero | tr '\\0' x; echo; echo 最后一行; exec sleep 1008.5";
  struct Case {
    const char* name;
    const char* route;
    std::function<std::string(App&)> body;
  } cases[] = {
      {"停止", "/local/stop", [](App&) { return std::string("{}"); }},
      {"another workspace", "/local/workspace",
       [](App& a) {
         std::filesystem::create_directories(a.user_home() / "other");
         return Json{{"workspace", (a.user_home() / "other").string()}}.dump();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    results.clear();
    start(Json::array({Json::array({call("start_process", {{"cmd", "echo 早退了; exit 3"}}, "c1"),
                                    call("start_process", {{"cmd", flood}, {"name", "flood"}}, "c2")}),
                       Json::array({say("好")}),
                       Json::array({call("process_output", {{"id", "p2"}}, "c3")}),
                       Json::array({say("好")})}));
    run("跑");
    ASSERT_TRUE(eventually([&] { return listed()[1]["bytes"].get<std::uint64_t>() >= 20000000u + 14u; }));
    run("读");
    EXPECT_TRUE(results["c1"].starts_with("p1（echo 早退了; exit 3）已退出，退出码 3")) << results["c1"];
    EXPECT_TRUE(has(results["c1"], "\n输出：\n早退了")) << results["c1"];
    std::string read = results["c3"];
    EXPECT_TRUE(has(read, "略过了")) << read.substr(0, 300);
    EXPECT_TRUE(has(read, "最后一行\n")) << read.substr(read.size() > 300 ? read.size() - 300 : 0);
    EXPECT_LT(read.size(), 24000u + 300u) << "the model reads at most the latest 24000 characters";

    Json p2 = listed()[1];
    EXPECT_EQ(p2["running"], true);
    EXPECT_GE(p2["bytes"].get<std::uint64_t>(), 20000000u);
    EXPECT_LE(p2["held"].get<std::uint64_t>(), 256u * 1024) << "memory holds only the latest part";

    EXPECT_EQ(app->post(c.route, c.body(*app)).status, 200);
    EXPECT_TRUE(eventually([] { return !process_alive("sleep 1008.5"); }));
    EXPECT_TRUE(eventually([&] { return listed()[1]["running"] == false; }));
  }
}

// At most eight at once: the ninth is refused naming the eight; and quitting ends
// every one of them with what they started.
TEST_F(Processes, TheNinthIsRefusedAndQuittingLeavesNoneBehind) {
  Json turn = Json::array();
  for (int i = 1; i <= 9; ++i)
    turn.push_back(call("start_process", {{"cmd", "python3 server.py 1020." + std::to_string(i)}}, "c" + std::to_string(i)));
  start(Json::array({turn, Json::array({say("好")})}));
  run("开九个");
  for (int i = 1; i <= 8; ++i) EXPECT_TRUE(has(results["c" + std::to_string(i)], "仍在运行")) << i;
  std::string refused = results["c9"];
  EXPECT_TRUE(refused.starts_with("执行失败：后台已经有 8 个进程在运行")) << refused;
  for (int i = 1; i <= 8; ++i) EXPECT_TRUE(has(refused, "p" + std::to_string(i) + "（")) << refused;
  EXPECT_FALSE(process_alive("sleep 1020.9"));
  ASSERT_TRUE(eventually([] { return process_alive("sleep 1020.8"); }));

  EXPECT_EQ(app->proc->stop(SIGTERM), 0);
  EXPECT_TRUE(eventually([] { return !process_alive("server.py 1020.") && !process_alive("sleep 1020."); }))
      << "a background program outlived the app";
}

}  // namespace
}  // namespace orvantis
