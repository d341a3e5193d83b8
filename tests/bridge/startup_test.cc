// Start-up of the real program: the token, the start-up lines, the workspace and mode
// rules, the allowed origins, the log and the port choice.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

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

}  // namespace
}  // namespace orvantis
