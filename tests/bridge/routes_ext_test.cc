// The skill and MCP management routes on the real bridge: installs from a folder and
// from a repository that keeps the clone waiting, mcp.json edits, and the test start
// of configured servers (a real node server and a command that does not exist).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "routes_fixture.h"

namespace orvantis::bridge {
namespace {

using SkillMcpRoutes = RoutesTest;

const std::string FAKE_SERVER = std::string(ORVANTIS_SOURCE_DIR) + "/testkit/mcp/fake_server.mjs";

// Polls until `done` holds, for at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

std::vector<std::string> skill_names(const Json& reply) {
  std::vector<std::string> out;
  for (const Json& s : reply["skills"]) out.push_back(s["name"]);
  return out;
}

TEST_F(SkillMcpRoutes, SkillsInstallFromAFolderRefuseAnExistingOneAndRemove) {
  stdfs::path src = tmp / "src/pdf-tools";
  write(src / "SKILL.md", "---\nname: pdf\ndescription: 处理 PDF\n---\n正文\n");
  start();

  auto empty = get("/local/skills");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(body(empty)["skills"], Json::array());
  EXPECT_EQ(body(empty)["dir"], (orv() / "skills").string());

  auto installed = post("/local/skills/install", Json{{"source", src.string()}});
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(body(installed)["ok"], true);
  EXPECT_EQ(body(installed)["message"], "已安装技能：pdf-tools");
  EXPECT_EQ(skill_names(body(installed)), std::vector<std::string>{"pdf"});
  EXPECT_EQ(body(installed)["skills"][0]["description"], "处理 PDF");

  // A second install into the same folder is refused and leaves the first untouched.
  write(src / "SKILL.md", "---\nname: changed\n---\n");
  auto again = post("/local/skills/install", Json{{"source", src.string()}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(detail(again), "技能已存在：pdf-tools。先移除再装。");
  EXPECT_EQ(read(orv() / "skills/pdf-tools/SKILL.md"), "---\nname: pdf\ndescription: 处理 PDF\n---\n正文\n");

  auto unknown = post("/local/skills/remove", Json{{"name", "nope"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(detail(unknown), "没有这个技能：nope");

  auto removed = post("/local/skills/remove", Json{{"name", "pdf"}});
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(body(removed)["message"], "已移除技能：pdf-tools");
  EXPECT_EQ(body(removed)["skills"], Json::array());

  EXPECT_EQ(post("/local/skills/install", Json{{"source", ""}}).status, 422);
  EXPECT_EQ(post("/local/skills/install", Json{{"source", "x"}, {"name", std::string(81, 'n')}}).status, 422);
}

// A repository host that accepts the clone's connection and answers nothing until the
// test lets it go, so the clone is in progress for as long as the test needs.
class SilentHost {
 public:
  SilentHost() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    accepted_ = std::async(std::launch::async, [this] { return ::accept(listener_, nullptr, nullptr); });
  }
  ~SilentHost() { ::close(listener_); }
  // Waits until the clone has connected, then closes that connection.
  bool wait_connected() { return accepted_.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }
  void hang_up() { ::close(accepted_.get()); }
  int port = 0;

 private:
  int listener_ = -1;
  std::future<int> accepted_;
};

TEST_F(SkillMcpRoutes, OtherRoutesAnswerWhileAnInstallClones) {
  start();
  SilentHost host;
  std::string url = "http://127.0.0.1:" + std::to_string(host.port) + "/skill.git";
  auto install = std::async(std::launch::async, [&] { return post("/local/skills/install", Json{{"source", url}}); });
  ASSERT_TRUE(host.wait_connected());

  // The clone waits on the host; a loop held by it would leave this request unanswered
  // (the wait below only keeps a broken build from hanging the run).
  auto skills = std::async(std::launch::async, [&] { return get("/local/skills"); });
  bool served = skills.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_EQ(install.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Meanwhile the install says what it is doing; git names the clone it has begun.
  EXPECT_TRUE(eventually([&] {
    Json p = body(get("/local/progress"))["progress"];
    return p.contains("skill_install") && p["skill_install"].get<std::string>().starts_with("正在克隆：Cloning into");
  }));
  host.hang_up();
  ASSERT_TRUE(served);
  EXPECT_EQ(skills.get().status, 200);

  auto r = install.get();
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(body(get("/local/progress")), (Json{{"progress", Json::object()}}));
  EXPECT_FALSE(stdfs::exists(orv() / "skills/skill"));
}

TEST_F(SkillMcpRoutes, McpAddReplacesInPlaceAndRemoveOfAnUnknownNameChangesNothing) {
  write(orv() / "mcp.json", dump_file(Json::parse(R"({
    "servers": {
      "a": {"command": "one"},
      "b": {"command": "old", "args": ["x"], "env": {"KEY": "secret"}, "timeout": 5},
      "c": {"command": "three", "args": []}
    },
    "note": "kept"
  })")));
  start();

  auto added = post("/local/mcp/add", Json{{"name", "b"}, {"command", "new"}, {"args", {"--flag", "值"}}});
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(body(added), (Json{{"ok", true}, {"message", "已添加 b"}}));
  ASSERT_EQ(post("/local/mcp/add", Json{{"name", "d"}, {"command", "four"}}).status, 200);

  Json want = Json::parse(R"({
    "servers": {
      "a": {"command": "one"},
      "b": {"command": "new", "args": ["--flag", "值"]},
      "c": {"command": "three", "args": []},
      "d": {"command": "four", "args": []}
    },
    "note": "kept"
  })");
  EXPECT_EQ(read_json(orv() / "mcp.json"), want);

  std::string before = read(orv() / "mcp.json");
  auto unknown = post("/local/mcp/remove", Json{{"name", "B"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(detail(unknown), "没有这个 MCP 服务");
  EXPECT_EQ(read(orv() / "mcp.json"), before);

  auto removed = post("/local/mcp/remove", Json{{"name", "a"}});
  ASSERT_EQ(removed.status, 200);
  EXPECT_EQ(body(removed)["message"], "已移除 a");
  want["servers"].erase("a");
  EXPECT_EQ(read_json(orv() / "mcp.json"), want);

  EXPECT_EQ(post("/local/mcp/add", Json{{"name", "e"}, {"command", "x"}, {"args", "not-a-list"}}).status, 422);
  // Exactly one of a command and an address; a header must read "Name: value"; plain
  // http only to this machine. A refusal leaves the file as it was.
  before = read(orv() / "mcp.json");
  struct Refused {
    Json body;
    std::string detail;
  } refused[] = {
      {Json{{"name", "e"}, {"command", ""}}, "命令（本机服务）和地址（远程服务）要填一个，只填一个"},
      {Json{{"name", "e"}, {"command", "x"}, {"url", "https://h/mcp"}}, "命令（本机服务）和地址（远程服务）要填一个，只填一个"},
      {Json{{"name", "e"}, {"url", "http://example.com/mcp"}}, "明文 http:// 只能连本机（127.0.0.1、localhost），远程服务请用 https://：http://example.com/mcp"},
      {Json{{"name", "e"}, {"url", "https://h/mcp"}, {"headers", {"no colon"}}}, "请求头要写成「名称: 值」，例如 Authorization: Bearer xxx"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.body.dump());
    auto reply = post("/local/mcp/add", r.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(detail(reply), r.detail);
  }
  EXPECT_EQ(read(orv() / "mcp.json"), before);

  auto remote = post("/local/mcp/add", Json{{"name", "r"}, {"url", " https://mcp.example.com/mcp "}, {"headers", {"Authorization: Bearer abc"}}});
  ASSERT_EQ(remote.status, 200) << remote.body;
  want["servers"]["r"] = Json{{"url", "https://mcp.example.com/mcp"}, {"headers", {{"Authorization", "Bearer abc"}}}};
  EXPECT_EQ(read_json(orv() / "mcp.json"), want);
}

TEST_F(SkillMcpRoutes, ABrokenMcpFileIsNamedEverywhereAndLeftAsItIs) {
  for (std::string broken : {R"({"servers": {"mine": {"command": "x"},}})", R"({"servers": ["mine"]})"}) {
    SCOPED_TRACE(broken);
    write(orv() / "mcp.json", broken);
    if (!bridge) start();
    std::string where = (orv() / "mcp.json").string();
    for (auto r : {post("/local/mcp/add", Json{{"name", "new"}, {"command", "y"}}),
                   post("/local/mcp/remove", Json{{"name", "mine"}})}) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(detail(r), "mcp.json 的内容读不懂，为免丢掉里面的配置没有改动它，请先修好：" + where);
    }
    EXPECT_EQ(read(orv() / "mcp.json"), broken);

    std::string problem = "mcp.json 的内容读不懂，里面的 MCP 服务都没有启动，请先修好：" + where;
    auto list = get("/local/mcp");
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(body(list), (Json{{"servers", Json::array()}, {"file", where}, {"error", problem}}));
    auto info = get("/local/info");
    ASSERT_EQ(info.status, 200);
    EXPECT_EQ(body(info)["mcp_active"], Json::array());
    EXPECT_EQ(body(info)["mcp_error"], problem);
  }
}

TEST_F(SkillMcpRoutes, McpListStartsEachServerAndReportsInFileOrder) {
  start();
  auto none = get("/local/mcp");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(body(none), (Json{{"servers", Json::array()}, {"file", (orv() / "mcp.json").string()}}));

  Json doc = {{"servers",
               {{"zeta", {{"command", "node"}, {"args", {FAKE_SERVER, "--tool", "alpha", "--tool", "beta"}}}},
                {"broken", {{"command", "orvantis-no-such-program"}, {"args", {"--x"}}}},
                {"bare", {{"command", "node"}, {"args", {FAKE_SERVER}}, {"env", {{"A", "1"}}}}},
                {"odd", "not an object"}}}};
  write(orv() / "mcp.json", dump_file(doc));

  auto r = get("/local/mcp");
  ASSERT_EQ(r.status, 200) << r.body;
  Json servers = body(r)["servers"];
  ASSERT_EQ(servers.size(), 4u);

  EXPECT_EQ(servers[0], (Json{{"name", "zeta"},
                              {"command", "node"},
                              {"args", {FAKE_SERVER, "--tool", "alpha", "--tool", "beta"}},
                              {"ok", true},
                              {"error", ""},
                              {"tools", {"alpha", "beta"}}}));
  EXPECT_EQ(servers[1]["name"], "broken");
  EXPECT_EQ(servers[1]["ok"], false);
  EXPECT_EQ(servers[1]["error"], "找不到命令：orvantis-no-such-program");
  EXPECT_EQ(servers[1]["tools"], Json::array());
  EXPECT_EQ(servers[2]["ok"], true);
  EXPECT_FALSE(servers[2]["tools"].empty());
  EXPECT_EQ(servers[3], (Json{{"name", "odd"}, {"command", ""}, {"args", Json::array()}, {"ok", false},
                              {"error", "odd 没有配置 command"}, {"tools", Json::array()}}));
}

TEST_F(SkillMcpRoutes, McpChecksRunSideBySideAndAreKeptUntilTheSettingsChange) {
  // Every start leaves a line in the server's own log, then the server answers (or not).
  auto logged = [&](const std::string& name, const std::string& flags) {
    std::string log = (tmp / ("starts-" + name)).string();
    return Json{{"command", "sh"},
                {"args", {"-c", "echo x >> '" + log + "'; exec node '" + FAKE_SERVER + "' " + flags}}};
  };
  auto starts = [&](const std::string& name) {
    std::string text = stdfs::exists(tmp / ("starts-" + name)) ? read(tmp / ("starts-" + name)) : "";
    return std::count(text.begin(), text.end(), '\n');
  };
  // Two servers that never answer and ignore the terminate signal, then one that works.
  Json doc = {{"servers",
               {{"hung1", logged("hung1", "--silent --ignore-term")},
                {"hung2", logged("hung2", "--silent --ignore-term")},
                {"works", logged("works", "--tool t")}}}};
  write(orv() / "mcp.json", dump_file(doc));
  start();

  // Nothing waits: the answer comes at once, naming what is still being tested.
  auto first = get("/local/mcp?wait=0");
  ASSERT_EQ(first.status, 200) << first.body;
  Json listed = body(first)["servers"];
  ASSERT_EQ(listed.size(), 3u);
  for (const Json& s : listed) {
    SCOPED_TRACE(s["name"].get<std::string>());
    EXPECT_EQ(s["ok"], false);
    EXPECT_EQ(s["checking"], true);
  }
  // All three start side by side: one after another, the second would wait for the
  // first's full reply limit.
  EXPECT_TRUE(eventually([&] { return starts("hung1") == 1 && starts("hung2") == 1 && starts("works") == 1; }));
  EXPECT_TRUE(eventually([&] {
    Json info = body(get("/local/info"));
    return info["mcp_active"] == Json::array({"works"}) && info["mcp_checking"] == Json::array({"hung1", "hung2"});
  }));
  Json now = body(get("/local/mcp?wait=0"))["servers"];
  EXPECT_EQ(now[2], (Json{{"name", "works"}, {"command", "sh"}, {"args", doc["servers"]["works"]["args"]},
                          {"ok", true}, {"error", ""}, {"tools", {"t"}}}));
  EXPECT_EQ(now[0]["checking"], true);

  // Kept while unchanged; a changed entry is tested anew; a re-check tests it again.
  get("/local/mcp?wait=0");
  EXPECT_EQ(starts("works"), 1);
  doc["servers"]["works"] = logged("works", "--tool t --tool u");
  write(orv() / "mcp.json", dump_file(doc));
  doc["servers"].erase("hung1");
  doc["servers"].erase("hung2");
  write(orv() / "mcp.json", dump_file(doc));
  auto changed = get("/local/mcp");
  ASSERT_EQ(changed.status, 200);
  EXPECT_EQ(body(changed)["servers"][0]["tools"], Json::array({"t", "u"}));
  EXPECT_EQ(starts("works"), 2);
  auto again = post("/local/mcp/check", Json{{"name", "works"}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(body(again)["server"]["ok"], true);
  EXPECT_EQ(starts("works"), 3);
  EXPECT_EQ(post("/local/mcp/check", Json{{"name", "hung1"}}).status, 404);
}

}  // namespace
}  // namespace orvantis::bridge
