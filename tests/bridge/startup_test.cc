// Start-up of the real program: the token, the start-up lines, the workspace and mode
// rules, the allowed origins, the log and the port choice.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include "common/fs.h"
#include "common/json.h"
#include "support.h"

namespace orvantis {
namespace {

using testing::App;
using testing::AppOptions;

std::string read(const std::filesystem::path& p) { return fs::read_file(p).value_or(""); }

TEST(BridgeStartup, TokenIsMadeOnceAndServedInThePage) {
  testing::TempDir root;
  std::string first;
  {
    App app(AppOptions{.root = root.path()});
    first = app.token;
    ASSERT_EQ(first.size(), 32u);
    EXPECT_NE(testing::http(app.port, "GET", "/").body.find(first), std::string::npos);
    EXPECT_EQ(app.proc->stop(SIGINT), 0);
  }
  App again(AppOptions{.root = root.path()});
  EXPECT_EQ(again.token, first);
  // Each start appends a banner after two empty lines; earlier lines stay.
  std::string log = read(again.log_file());
  std::size_t first_banner = log.find("\n\n===== ");
  ASSERT_NE(first_banner, std::string::npos);
  EXPECT_NE(log.find("\n\n===== ", first_banner + 1), std::string::npos);
  EXPECT_EQ(log.find("正在启动 Orvantis 助手…"), log.find("\n", first_banner + 3) + 1);
}

TEST(BridgeStartup, LinesReflectPermissionsModeAndAccount) {
  App app(AppOptions{.config_json = R"({"permissions": "full", "approval_mode": "fast",
                                        "server": "https://cp.example", "email": "me@例子.cn"})"});
  std::string out = app.proc->output();
  EXPECT_NE(out.find("  界面：http://127.0.0.1:" + std::to_string(app.port) + "/\n"), std::string::npos);
  EXPECT_NE(out.find("  账号：me@例子.cn @ https://cp.example\n"), std::string::npos);
  EXPECT_NE(out.find("  权限：完全访问\n"), std::string::npos);
  EXPECT_NE(out.find("  审批：每次询问\n"), std::string::npos) << "an unknown mode becomes always";
  EXPECT_NE(out.find("  关掉这个窗口或者按 Ctrl+C 停止。\n"), std::string::npos);
  EXPECT_NE(read(app.log_file()).find("  权限：完全访问"), std::string::npos);
}

TEST(BridgeStartup, DeletedWorkspaceFallsBackToTheDefaultWithoutChangingTheKey) {
  testing::TempDir gone;
  std::string saved = (gone.path() / "was-here").string();
  App app(AppOptions{.config_json = Json{{"assistant_workspace", saved}, {"approval_mode", "smart"}}.dump()});
  std::string out = app.proc->output();
  std::filesystem::path def = app.user_home() / "Documents" / "Orvantis";
  EXPECT_TRUE(std::filesystem::is_directory(def));
  EXPECT_NE(out.find("  工作目录：" + def.string() + "\n"), std::string::npos);
  EXPECT_NE(out.find("  账号：还没配置 —— 打开界面填一次就行"), std::string::npos);
  EXPECT_NE(out.find("  审批：智能审批"), std::string::npos);
  EXPECT_EQ(parse_json(read(app.orvantis_home() / "config.json")).value()["assistant_workspace"], saved);
}

TEST(BridgeStartup, AllowedOriginsComeFromTheEnvironment) {
  struct Case {
    const char* name;
    std::string env;
    std::vector<std::pair<std::string, bool>> origins;  // origin, allowed
  } cases[] = {
      {"lone comma keeps loopback", " , ", {{"http://127.0.0.1:PORT", true}, {"http://a.example", false}}},
      {"two listed", "http://a.example , http://b.example",
       {{"http://a.example", true}, {"http://b.example", true}, {"http://127.0.0.1:PORT", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app(AppOptions{.env = {{"ORVANTIS_ALLOW_ORIGIN", c.env}}});
    for (auto [origin, allowed] : c.origins) {
      std::size_t at = origin.find("PORT");
      if (at != std::string::npos) origin.replace(at, 4, std::to_string(app.port));
      auto r = testing::http(app.port, "OPTIONS", "/",
                             "", {{"Origin", origin}, {"Access-Control-Request-Method", "GET"}});
      EXPECT_EQ(r.status, allowed ? 200 : 400) << origin;
    }
  }
}

TEST(BridgeStartup, TakenPortIsSkippedAndPresetServerIsAnnounced) {
  int port = testing::free_port();
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  App app(AppOptions{.env = {{"ORVANTIS_DEFAULT_SERVER", "  https://preset.example  "}}, .port = port});
  ::close(blocker);
  EXPECT_GT(app.port, port);
  EXPECT_LT(app.port, port + 40);
  EXPECT_EQ(testing::http(app.port, "GET", "/").status, 200);
  EXPECT_NE(app.proc->output().find("已预置服务器地址：https://preset.example\n"), std::string::npos);
}

// True when a live process's command line contains `marker` (zombies count as gone).
bool process_alive(const std::string& marker) {
  for (auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read(entry.path() / "cmdline");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(marker) == std::string::npos) continue;
    std::string stat = read(entry.path() / "stat");
    std::size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') return true;
  }
  return false;
}

// Forty consecutive ports on 127.0.0.1, each held by a listener of this process.
struct TakenPorts {
  TakenPorts() {
    for (int attempt = 0; attempt < 20 && sockets.empty(); ++attempt) {
      first = testing::free_port();
      if (first > 65535 - 40) continue;
      for (int p = first; p < first + 40; ++p) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(p));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 1) != 0) {
          ::close(s);
          release();
          break;
        }
        sockets.push_back(s);
      }
    }
  }
  ~TakenPorts() { release(); }
  void release() {
    for (int s : sockets) ::close(s);
    sockets.clear();
  }
  int first = 0;
  std::vector<int> sockets;
};

// The real program started headless on its own files, without waiting for it to come up.
struct Launch {
  Launch(const std::string& config_json, std::vector<std::pair<std::string, std::string>> env = {}) {
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "orvantis");
    std::ofstream(dir / "orvantis/config.json") << config_json;
    std::vector<std::pair<std::string, std::string>> all = {{"HOME", (dir / "home").string()},
                                                           {"ORVANTIS_HOME", (dir / "orvantis").string()},
                                                           {"ORVANTIS_HEADLESS", "1"},
                                                           {"SHELL", "/bin/sh"}};
    for (auto& [k, v] : env) {
      auto same = std::find_if(all.begin(), all.end(), [&](const auto& kv) { return kv.first == k; });
      if (same != all.end()) same->second = v;
      else all.emplace_back(k, v);
    }
    proc.emplace(std::vector<std::string>{testing::bin_dir() + "/orvantis"}, all, dir / "app.out");
  }
  testing::TempDir dir;
  std::optional<testing::Proc> proc;
};

TEST(BridgeStartup, ABridgeThatFailedToStartIsReportedAtOnce) {
  TakenPorts taken;
  ASSERT_EQ(taken.sockets.size(), 40u) << "no forty free ports in a row";
  testing::TempDir scratch;
  std::ofstream(scratch / "not-a-folder") << "x";
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      // Every port of the range is held by another program's listener; that listener
      // must not pass for the bridge.
      {"port taken", Json{{"bridge_port", taken.first}}.dump(), {}},
      {"home folder unusable", "{}", {{"ORVANTIS_HOME", (scratch / "not-a-folder/orvantis").string()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launch launch(c.config, c.env);
    // Well inside the 30 s a bridge that is still starting gets.
    std::optional<int> code = launch.proc->wait_exit(std::chrono::seconds(20));
    ASSERT_EQ(code, std::optional<int>(1)) << launch.proc->output();
    std::string out = launch.proc->output();
    EXPECT_NE(out.find("服务退出："), std::string::npos) << out;
    EXPECT_NE(out.find("服务在 30 秒内没有起来。\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[Orvantis 启动失败] 本地服务没能启动。\n\n详情见日志：\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("已启动："), std::string::npos) << out;
  }
}

TEST(BridgeStartup, InterruptsAreHonouredWhileTheBridgeIsStillStarting) {
  struct Case {
    const char* name;
    int sig;
    std::string marker;
  } cases[] = {{"terminate signal", SIGTERM, "sleep 29.25"}, {"Ctrl+C", SIGINT, "sleep 29.75"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Under Termux the bridge takes a wake lock before it listens; this one never
    // returns, so the bridge stays in its start-up until the lock's own time limit.
    testing::TempDir bin;
    std::ofstream(bin / "termux-wake-lock") << "#!/bin/sh\ntouch \"$0.started\"\nexec " << c.marker << "\n";
    std::filesystem::permissions(bin / "termux-wake-lock", std::filesystem::perms::owner_all);
    Launch launch("{}", {{"PATH", bin.path().string() + ":" + std::getenv("PATH")}});
    ASSERT_TRUE(launch.proc->wait_output("正在启动 Orvantis 助手…"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(bin / "termux-wake-lock.started") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(std::filesystem::exists(bin / "termux-wake-lock.started"));

    EXPECT_EQ(launch.proc->stop(c.sig), 0);
    std::string out = launch.proc->output();
    EXPECT_NE(out.find("启动中收到退出信号，已停止。"), std::string::npos) << out;
    EXPECT_EQ(out.find("已启动："), std::string::npos) << out;
    // A killed process takes a moment to be gone from the table.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (process_alive(c.marker) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(process_alive(c.marker)) << "the wake lock's child outlived the app";
  }
}

TEST(BridgeStartup, ARestartRemovesWhatKilledWritesLeftAndNothingElse) {
  testing::TempDir root;
  pid_t dead = 0;
  {
    App app(AppOptions{.root = root.path()});
    // Settings written over and over; the kill lands in the middle of the loop.
    std::atomic<int> writes{0};
    std::atomic<bool> gone{false};
    std::thread writer([&] {
      for (int i = 0; !gone; ++i) {
        try {
          app.post("/local/mode", Json{{"mode", i % 2 ? "smart" : "always"}}.dump());
          ++writes;
        } catch (const std::exception&) {
          return;
        }
      }
    });
    while (writes < 30) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    dead = app.proc->pid();
    app.proc->stop(SIGKILL);
    gone = true;
    writer.join();
  }
  // What a kill inside a write leaves (the loop above rarely lands exactly there), by a
  // writer that no longer runs, next to files that are not the app's temporaries.
  std::filesystem::path orv = root.path() / "orvantis";
  std::filesystem::create_directories(orv / "sessions");
  std::filesystem::create_directories(orv / "skills");
  std::string tag = ".tmp" + std::to_string(dead) + "-12345";
  std::vector<std::filesystem::path> stale = {orv / (".config.json" + tag), orv / (".mcp.json" + tag),
                                              orv / "sessions" / (".0123456789abcdef.json" + tag)};
  std::vector<std::filesystem::path> kept = {
      orv / (".config.json.tmp" + std::to_string(getpid()) + "-1"),  // its writer still runs
      orv / ("notes.txt" + tag),
      orv / (".other.json" + tag),
      orv / "skills" / (".config.json" + tag),
      root.path() / "home" / (".config.json" + tag),
  };
  for (const auto& p : stale) std::ofstream(p) << "{\"half\": ";
  for (const auto& p : kept) std::ofstream(p) << "keep";

  App again(AppOptions{.root = root.path()});
  for (const auto& p : stale) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(std::filesystem::exists(p)) << p;
  int temporaries = 0;
  for (const auto& dir : {orv, orv / "sessions"})
    for (const auto& e : std::filesystem::directory_iterator(dir))
      temporaries += e.path().filename().string().find(".json.tmp") != std::string::npos;
  EXPECT_EQ(temporaries, 2) << "only the two kept ones";
  EXPECT_TRUE(parse_json(read(orv / "config.json")).has_value()) << "config.json survived the kill whole";
}

// A second launch on the same home must not start a second app (the two would write
// over each other's conversations): it opens the running one's page and ends.
TEST(BridgeStartup, ASecondLaunchOnTheSameHomeOpensTheRunningAppAndEnds) {
  testing::TempDir root;
  App first(AppOptions{.root = root.path()});
  // The desktop's opener, as the second launch finds it on its search path.
  std::filesystem::path bin = root.path() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::path opened = root.path() / "opened";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\necho \"$1\" > \"" << opened.string() << ".part\" && mv \"" << opened.string() << ".part\" \""
           << opened.string() << "\"\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);

  std::string path = bin.string() + ":" + std::getenv("PATH");
  testing::Proc second({testing::bin_dir() + "/orvantis"},
                       {{"HOME", first.user_home().string()},
                        {"ORVANTIS_HOME", first.orvantis_home().string()},
                        {"ORVANTIS_HEADLESS", "1"},
                        {"PATH", path}},
                       root.path() / "second.out");
  std::optional<int> code = second.wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(code.has_value()) << "the second launch kept running:\n" << second.output();
  EXPECT_EQ(*code, 0) << second.output();
  std::string url = "http://127.0.0.1:" + std::to_string(first.port) + "/";
  EXPECT_NE(second.output().find("助手已经在运行：" + url), std::string::npos) << second.output();
  EXPECT_EQ(second.output().find("已启动："), std::string::npos) << "it started a bridge of its own";
  for (int i = 0; i < 500 && !std::filesystem::exists(opened); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(read(opened), url + "\n");
  EXPECT_EQ(testing::http(first.port, "GET", "/").status, 200) << "the first app runs on";

  // The lock goes with its holder, however it ends: a start after a kill takes it.
  first.proc->stop(SIGKILL);
  App again(AppOptions{.root = root.path()});
  EXPECT_EQ(testing::http(again.port, "GET", "/").status, 200);
}

}  // namespace
}  // namespace orvantis
