// /local/info on the real bridge: the account states against the test control plane
// (none, down, refusing, accepting), which configured MCP servers work, and that a
// request without the token reaches neither the control plane nor any server. Also
// that the route's waits leave the loop free for other requests.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "routes_fixture.h"

namespace orvantis::bridge {
namespace {

const std::string FAKE_SERVER = std::string(ORVANTIS_SOURCE_DIR) + "/testkit/mcp/fake_server.mjs";

class InfoRoute : public RoutesTest {
 protected:
  Json info() {
    auto r = get("/local/info");
    EXPECT_EQ(r.status, 200) << r.body;
    return body(r);
  }
  // An MCP server that leaves `marker` behind when it is started.
  Json marking_server(const stdfs::path& marker) {
    return Json{{"command", "sh"}, {"args", {"-c", "touch '" + marker.string() + "'; exec node '" + FAKE_SERVER + "'"}}};
  }
};

TEST_F(InfoRoute, WithoutAnAccountSetupIsDueAndNothingIsAsked) {
  configure(Json{{"site_name_hint", "小站"}});
  ServeOptions opts;
  opts.default_server = " https://cp.example.com ";
  start(opts);
  Json got = info();

  std::vector<std::string> keys;
  for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"need_setup", "logged_in", "offline", "server", "default_server", "email", "site_name",
                                            "workspace", "permissions", "approval_mode", "approval_modes", "skills",
                                            "mcp_active", "mcp_checking", "credits", "preview", "sandbox"}));
  EXPECT_EQ(got["need_setup"], true);
  EXPECT_EQ(got["logged_in"], false);
  EXPECT_EQ(got["server"], "");
  EXPECT_EQ(got["default_server"], "https://cp.example.com");
  EXPECT_EQ(got["email"], "");
  EXPECT_EQ(got["site_name"], "小站");
  EXPECT_EQ(got["workspace"], ws().string());
  EXPECT_EQ(got["permissions"], "restricted");
  EXPECT_EQ(got["approval_mode"], "always");
  ASSERT_EQ(got["approval_modes"].size(), 3u);
  EXPECT_EQ(got["approval_modes"][1], (Json{{"id", "smart"},
                                            {"label", "智能审批"},
                                            {"hint", APPROVAL_MODES[1].hint},
                                            {"risk", "low"}}));
  EXPECT_EQ(got["skills"], Json::array());
  EXPECT_EQ(got["mcp_active"], Json::array());
  EXPECT_EQ(got["credits"], -1);
}

TEST_F(InfoRoute, LoginStateFollowsTheControlPlanesAnswer) {
  testing::TestControlPlane cp({"--account", "user@example.com:secret-pw", "--token", "good-token"});
  std::string down = "http://127.0.0.1:" + std::to_string(testing::free_port());
  configure(Json{{"permissions", "full"}});
  start();

  struct Case {
    const char* name;
    std::string server, token;
    bool logged_in;
    long long credits;
    bool offline;
  };
  // A control plane that cannot be reached is not a refused login: the login stands,
  // and why the server could not be asked is said.
  std::vector<Case> cases = {
      {"accepted", cp.url, "good-token", true, 100, false},
      {"refused", cp.url, "stale-token", false, -1, false},
      {"down", down, "good-token", true, -1, true},
      {"no token", cp.url, "", false, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(Json{{"server", c.server}, {"token", c.token}, {"email", "user@example.com"}});
    Json got = info();
    EXPECT_EQ(got["need_setup"], false);
    EXPECT_EQ(got["logged_in"], c.logged_in);
    EXPECT_EQ(got["credits"], c.credits);
    EXPECT_EQ(got["offline"].get<std::string>().empty(), !c.offline) << got["offline"];
    EXPECT_EQ(got["server"], c.server);
    EXPECT_EQ(got["default_server"], c.server);
    EXPECT_EQ(got["email"], "user@example.com");
    EXPECT_EQ(got["permissions"], "full");
  }
}

TEST_F(InfoRoute, OnlyServersThatStartAreActiveAndNothingStartsWithoutTheToken) {
  write(orv() / "skills/notes/SKILL.md", "---\nname: notes\ndescription: 记笔记\n---\n");
  Json servers = Json::object();
  servers["broken"] = Json{{"command", "orvantis-no-such-program"}};
  servers["works"] = marking_server(tmp / "started");
  write(orv() / "mcp.json", dump_file(Json{{"servers", servers}}));
  start();

  auto refused = testing::http(port, "GET", "/local/info", "", {{"X-Local-Token", token + "x"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_FALSE(stdfs::exists(tmp / "started"));

  // The first answer waits for no server; once their tests are done it names the one
  // that started.
  info();
  ASSERT_EQ(get("/local/mcp").status, 200);
  Json got = info();
  EXPECT_EQ(got["mcp_active"], Json::array({"works"}));
  EXPECT_EQ(got["mcp_checking"], Json::array());
  EXPECT_TRUE(stdfs::exists(tmp / "started"));
  ASSERT_EQ(got["skills"].size(), 1u);
  EXPECT_EQ(got["skills"][0]["name"], "notes");
  EXPECT_EQ(got["skills"][0]["description"], "记笔记");
}

TEST_F(InfoRoute, OtherRoutesAnswerWhileTheControlPlaneKeepsInfoWaiting) {
  // A control plane that accepts the connection and says nothing until let go.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(listener, 4);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  auto accepted = std::async(std::launch::async, [&] { return ::accept(listener, nullptr, nullptr); });

  configure(Json{{"server", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port))}, {"token", "t"}});
  start();
  auto waiting = std::async(std::launch::async, [&] { return get("/local/info"); });
  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  // (The wait only keeps a broken build from hanging the run.)
  auto files = std::async(std::launch::async, [&] { return get("/local/files"); });
  bool served = files.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ::close(accepted.get());
  ::close(listener);
  ASSERT_TRUE(served);
  EXPECT_EQ(files.get().status, 200);

  auto r = waiting.get();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body(r)["logged_in"], true) << "a server that went away refused nothing";
  EXPECT_NE(body(r)["offline"], "");
  EXPECT_EQ(body(r)["credits"], -1);
}

}  // namespace
}  // namespace orvantis::bridge
