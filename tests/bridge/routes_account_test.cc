// The account and settings routes on the real bridge against the test control plane:
// what setup and login store, what a failure leaves behind, redeeming, and the
// workspace and approval-mode switches.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "routes_fixture.h"

namespace orvantis::bridge {
namespace {

// GoogleTest builds a new fixture for each test, so accounts, canned replies and used codes in the
// control plane do not carry over between tests. Tests call start() themselves, which lets them
// put files or a mount in place before the bridge runs.
class AccountRoutes : public RoutesTest {
 protected:
  // Everything the control plane received, in order.
  Json received() { return body(testing::http(cp.port, "GET", "/_test/requests")); }
  std::vector<std::string> received_paths() {
    std::vector<std::string> out;
    for (const Json& r : received()) out.push_back(r["path"]);
    return out;
  }
  // Called just before the step under test, so that a later look at received() sees only the
  // requests of that step.
  void clear_received() { testing::http(cp.port, "DELETE", "/_test/requests"); }
  // Makes the control plane answer `path` with this status and body until told otherwise.
  void canned(const std::string& path, int status, const Json& reply) {
    // A second call for the same path replaces the first reply, which the login test relies on
    // when it swaps a reply with a token for one without.
    testing::http(cp.port, "POST", "/_test/reply", dump_line(Json{{"path", path}, {"status", status}, {"body", reply}}),
                  {{"Content-Type", "application/json"}});
  }
  // With no argument the workspace goes out empty, and the bridge then picks the default folder.
  // The first call in a test registers the account; later ones log in to it.
  testing::HttpReply setup(const std::string& workspace = "") {
    return post("/local/setup",
                Json{{"server", cp.url}, {"email", "user@example.com"}, {"password", "secret-pw"}, {"workspace", workspace}});
  }
  // Reads the mode the running bridge holds in memory, not the one in config.json, so tests can
  // check the two separately. The read goes through on_loop because the state belongs to the
  // bridge.
  std::string mode_now() {
    return on_loop([this] { return bridge->state.mode; });
  }

  // Sets up one code worth 50 credits. A new account begins with 100, so redeeming it gives 150.
  testing::TestControlPlane cp{{"--code", "GIFT=50"}};
};

TEST_F(AccountRoutes, SetupStoresTheTrimmedAddressTheAccountAndTheDefaultWorkspace) {
  start();
  // The padding has spaces outside the slashes, so the stored address equals cp.url only if the
  // spaces go first and the trailing slashes after them. A workspace of nothing but spaces counts
  // as none given.
  auto r = post("/local/setup", Json{{"server", "  " + cp.url + "///  "},
                                     {"email", "  user@example.com "},
                                     {"password", "secret-pw"},
                                     {"workspace", "   "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r), (Json{{"ok", true}, {"credits", 100}}));

  stdfs::path def = home() / "Documents/Orvantis";
  EXPECT_TRUE(stdfs::is_directory(def));
  Json cfg = config_file();
  EXPECT_EQ(cfg["server"], cp.url);
  EXPECT_EQ(cfg["email"], "user@example.com");
  EXPECT_EQ(cfg["assistant_workspace"], def.string());
  EXPECT_FALSE(cfg["token"].get<std::string>().empty());
  EXPECT_EQ(state_workspace(), def);

  // The unknown account was refused, then registered, with the e-mail trimmed.
  Json got = received();
  // An assertion that ends the test, since the lines below index both entries.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["path"], "/api/auth/login");
  EXPECT_EQ(got[1]["path"], "/api/auth/register");
  // The control plane records each request body as text, so it has to be parsed before a field can
  // be read.
  EXPECT_EQ(parse_json(got[1]["body"].get<std::string>()).value()["email"], "user@example.com");

  // A folder under the home folder, written with a tilde, is created and stored.
  ASSERT_EQ(setup("~/projects/a").status, 200);
  EXPECT_TRUE(stdfs::is_directory(home() / "projects/a"));
  EXPECT_EQ(config_file()["assistant_workspace"], (home() / "projects/a").string());
  EXPECT_EQ(state_workspace(), home() / "projects/a");
}

TEST_F(AccountRoutes, AFailedSetupOrLoginKeepsTheStoredAccountAndWorkspace) {
  start();
  ASSERT_EQ(setup().status, 200);
  // The whole text is kept, not single fields, so a rewrite of any key by a failed attempt shows
  // up.
  std::string before = read(orv() / "config.json");
  stdfs::path ws_before = state_workspace();
  // The port was free when asked for, so with nothing listening there a connection to this address
  // fails.
  std::string down = "http://127.0.0.1:" + std::to_string(testing::free_port());

  struct Case {
    const char* name;
    std::string server;
    std::string password;
    int status;
    std::string detail_part;  // empty: any
  };
  std::vector<Case> cases = {
      {"no scheme", cp.url.substr(7), "secret-pw", 400, "服务器地址要以 http:// 或 https:// 开头"},
      {"scheme in capitals", "HTTP://" + cp.url.substr(7), "secret-pw", 400, "服务器地址要以 http:// 或 https:// 开头"},
      {"control plane down", down, "secret-pw", 401, ""},
      {"wrong password", cp.url, "wrong-password", 401, "邮箱或密码"},
      {"password of 7 characters", cp.url, "1234567", 422, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case names its own folder, tries/1, tries/2 and so on, so the check that it was created
    // cannot pass on a folder left by an earlier case.
    std::string folder = "~/tries/" + std::to_string(++n);
    auto r = post("/local/setup",
                  Json{{"server", c.server}, {"email", "user@example.com"}, {"password", c.password}, {"workspace", folder}});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 422) {
      // An empty detail_part is found at position 0 in any text, so for the case with the control
      // plane down it is the next line that does the checking.
      EXPECT_NE(detail(r).find(c.detail_part), std::string::npos) << detail(r);
      EXPECT_FALSE(detail(r).empty());
      // The folder is made before the login is tried, and stays.
      EXPECT_TRUE(stdfs::is_directory(home() / "tries" / std::to_string(n)));
    }
    EXPECT_EQ(read(orv() / "config.json"), before);
    EXPECT_EQ(state_workspace(), ws_before);
  }

  auto login = post("/local/login", Json{{"email", "user@example.com"}, {"password", "wrong-password"}});
  EXPECT_EQ(login.status, 401);
  EXPECT_EQ(read(orv() / "config.json"), before);

  // The login details are right here, and the workspace names an existing regular file, so the
  // folder step is what fails. The file chosen is config.json itself, which must come through
  // unchanged.
  auto folder_is_file = post("/local/setup", Json{{"server", cp.url},
                                                  {"email", "user@example.com"},
                                                  {"password", "secret-pw"},
                                                  {"workspace", (orv() / "config.json").string()}});
  EXPECT_EQ(folder_is_file.status, 400);
  // rfind with position 0 tests for a prefix; the reason after the colon is left open.
  EXPECT_EQ(detail(folder_is_file).rfind("建不了这个目录：", 0), 0u) << detail(folder_is_file);
  EXPECT_EQ(read(orv() / "config.json"), before);
}

TEST_F(AccountRoutes, LogoutKeepsTheAddressAndForgetSendsLoginBackToSetup) {
  start();
  ASSERT_EQ(setup().status, 200);
  // Moves the mode off its default, so that its survival after /local/forget can be told from a
  // reset.
  ASSERT_EQ(post("/local/mode", Json{{"mode", "smart"}}).status, 200);

  ASSERT_EQ(post("/local/logout").status, 200);
  Json cfg = config_file();
  EXPECT_EQ(cfg["token"], "");
  EXPECT_EQ(cfg["server"], cp.url);
  EXPECT_EQ(cfg["email"], "user@example.com");

  // No server is sent: login uses the address that logout left in the config.
  auto login = post("/local/login", Json{{"email", "user@example.com"}, {"password", "secret-pw"}});
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(body(login), (Json{{"ok", true}, {"credits", 100}}));
  EXPECT_NE(config_file()["token"], "");

  // The body is not valid JSON on purpose; forgetting must work whatever is sent with it.
  ASSERT_EQ(post("/local/forget", std::string("not even JSON")).status, 200);
  cfg = config_file();
  EXPECT_EQ(cfg["server"], "");
  EXPECT_EQ(cfg["email"], "");
  EXPECT_EQ(cfg["token"], "");
  EXPECT_EQ(cfg["approval_mode"], "smart");
  EXPECT_EQ(cfg["assistant_workspace"], (home() / "Documents/Orvantis").string());

  // The credentials are still good, but no address is stored any more, so the answer is 409 and
  // not the 401 of a failed login.
  auto again = post("/local/login", Json{{"email", "user@example.com"}, {"password", "secret-pw"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(detail(again), "还没配置过服务器，请重新走一遍首次配置");
}

TEST_F(AccountRoutes, LoginReplyDecidesTheStoredEmailAndMustCarryAToken) {
  start();
  ASSERT_EQ(setup().status, 200);

  canned("/api/auth/login", 200, Json{{"token", "tok-from-plane"}, {"credits", 7}});
  auto r = post("/local/login", Json{{"email", " Other@Example.com "}, {"password", "secret-pw"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r), (Json{{"ok", true}, {"credits", 7}}));
  // The reply named no e-mail, so the one sent is stored as typed, with its spaces and capitals;
  // /local/setup, by contrast, trims it.
  EXPECT_EQ(config_file()["email"], " Other@Example.com ");
  EXPECT_EQ(config_file()["token"], "tok-from-plane");

  // Taken after the login above, so it holds tok-from-plane. The next reply has status 200 but no
  // token, and must count as a failed login that leaves that token in place.
  std::string before = read(orv() / "config.json");
  canned("/api/auth/login", 200, Json{{"email", "x@example.com"}, {"credits", 7}});
  auto no_token = post("/local/login", Json{{"email", "x@example.com"}, {"password", "secret-pw"}});
  EXPECT_EQ(no_token.status, 401);
  EXPECT_FALSE(detail(no_token).empty());
  EXPECT_EQ(read(orv() / "config.json"), before);
}

TEST_F(AccountRoutes, RedeemNeedsALoginAndPassesTheControlPlanesReplyOn) {
  start();
  auto logged_out = post("/local/redeem", Json{{"code", "GIFT"}});
  EXPECT_EQ(logged_out.status, 401);
  EXPECT_EQ(detail(logged_out), "还没登录");

  ASSERT_EQ(setup().status, 200);
  ASSERT_EQ(post("/local/logout").status, 200);
  clear_received();
  EXPECT_EQ(post("/local/redeem", Json{{"code", "GIFT"}}).status, 401);
  // An empty list shows that the bridge refused by itself, without asking the control plane.
  EXPECT_EQ(received(), Json::array());

  ASSERT_EQ(post("/local/login", Json{{"email", "user@example.com"}, {"password", "secret-pw"}}).status, 200);
  clear_received();
  auto r = post("/local/redeem", Json{{"code", "GIFT"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r), (Json{{"ok", true}, {"credits_added", 50}, {"credits", 150}}));
  Json sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/api/redeem");
  EXPECT_EQ(parse_json(sent[0]["body"].get<std::string>()), (Json{{"code", "GIFT"}}));
  // The token sent is the one stored by the latest login, as a bearer token.
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer " + config_file()["token"].get<std::string>());

  // A code works once; the control plane's refusal of the second try reaches the caller as 400
  // with a detail.
  auto used = post("/local/redeem", Json{{"code", "GIFT"}});
  EXPECT_EQ(used.status, 400);
  EXPECT_FALSE(detail(used).empty());

  // Has a nested object, a null and no "ok" field, so equality below shows that the bridge neither
  // drops unknown fields nor adds its own.
  Json odd = Json::parse(R"({"credits_added": 3, "note": "活动", "extra": {"list": [1, "two", null]}})");
  canned("/api/redeem", 200, odd);
  auto passed = post("/local/redeem", Json{{"code", "ANY"}});
  ASSERT_EQ(passed.status, 200);
  EXPECT_EQ(body(passed), odd);
}

TEST_F(AccountRoutes, WorkspaceMustBeAnExistingFolder) {
  write(home() / "a-file", "x");
  stdfs::create_directories(home() / "proj");
  start();
  struct Case {
    const char* name;
    std::string input;
    int status;
    std::string detail;
  };
  std::vector<Case> cases = {
      {"a file", "~/a-file", 400, "这个目录不存在：" + (home() / "a-file").string()},
      {"missing", "~/nope", 400, "这个目录不存在：" + (home() / "nope").string()},
      {"empty", "", 422, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("/local/workspace", Json{{"workspace", c.input}});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(detail(r), c.detail);
    }
    EXPECT_EQ(state_workspace(), ws());
    // No setup has run in this test, so the key is absent until the first accepted change writes
    // it.
    EXPECT_FALSE(config_file().contains("assistant_workspace"));
  }
  // Unlike /local/setup, this route does not create the folder it is given.
  EXPECT_FALSE(stdfs::exists(home() / "nope"));

  // Both the reply and the config hold the full path, with the tilde expanded and the trailing
  // slash gone.
  auto ok = post("/local/workspace", Json{{"workspace", "~/proj/"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(body(ok), (Json{{"ok", true}, {"workspace", (home() / "proj").string()}}));
  EXPECT_EQ(state_workspace(), home() / "proj");
  EXPECT_EQ(config_file()["assistant_workspace"], (home() / "proj").string());

  // The file routes follow at once.
  write(home() / "proj/new.txt", "x");
  EXPECT_EQ(body(get("/local/files"))["files"][0]["path"], "new.txt");
}

TEST_F(AccountRoutes, ModeIsOneOfTheIdsWrittenExactly) {
  start();
  struct Case {
    std::string mode;
    int status;
  };
  // Ids are compared with case, so "SMART" is as unknown as "fast". The 17-character one gets 422
  // instead, the status used elsewhere here for a field of unacceptable length.
  for (const Case& c : std::vector<Case>{{"SMART", 400}, {"", 400}, {"fast", 400}, {std::string(17, 'a'), 422}}) {
    SCOPED_TRACE(c.mode);
    auto r = post("/local/mode", Json{{"mode", c.mode}});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(detail(r), "没有这个审批档位");
    }
    EXPECT_EQ(mode_now(), "always");
  }
  auto r = post("/local/mode", Json{{"mode", "smart"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body(r), (Json{{"ok", true}, {"mode", "smart"}}));
  EXPECT_EQ(mode_now(), "smart");
  EXPECT_EQ(config_file()["approval_mode"], "smart");
}

// A small tmpfs mounted over a folder for the length of a test; `error` says why when
// the mount was not permitted.
struct SmallDisk {
  explicit SmallDisk(const stdfs::path& at) : path(at) {
    stdfs::create_directories(at);
    // Mounting needs privileges the test may lack. The failure is kept as text instead of thrown,
    // so the test can skip itself and the destructor knows there is nothing to unmount.
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) error = std::strerror(errno);
  }
  ~SmallDisk() {
    // The disk is a local of the test body and goes before the fixture does. A plain unmount would
    // fail with EBUSY if a file there were still open; MNT_DETACH takes the mount away at once.
    if (error.empty()) ::umount2(path.c_str(), MNT_DETACH);
  }
  // Writes one file until the disk refuses more.
  void fill() {
    std::ofstream out(path / "filler", std::ios::binary);
    std::string block(4096, 'x');
    // Flushing after each block makes a refused write show in the loop condition instead of
    // staying in the stream's buffer. 256k holds at most 64 blocks of 4096 bytes, so the loop ends
    // quickly.
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  }
  // fill() has closed its stream by the time it returns, so removing the file gives the space
  // back.
  void free() { stdfs::remove(path / "filler"); }
  stdfs::path path;
  std::string error;
};

TEST_F(AccountRoutes, OnAFullDiskASettingsChangeChangesNeitherTheFileNorTheRunningApp) {
  // Mounted before start(), because a mount hides whatever the folder held, and the bridge has to
  // write its config on the small disk.
  SmallDisk disk(orv());
  if (!disk.error.empty()) GTEST_SKIP() << "cannot mount a tmpfs as the home folder here: " << disk.error;
  // Made beforehand so that /local/workspace finds an existing folder and its 500 comes from the
  // saving.
  stdfs::create_directories(home() / "other");
  start();
  ASSERT_EQ(setup().status, 200);
  std::string before = read(orv() / "config.json");
  stdfs::path ws_before = state_workspace();
  // Setup stores no approval mode, so the "always" expected below is the default.
  ASSERT_EQ(config_file()["approval_mode"], nullptr);
  disk.fill();

  // The setup case repeats the valid account, so its login succeeds and only the write to disk can
  // fail.
  struct Case {
    const char* route;
    Json body;
  } cases[] = {
      {"/local/mode", Json{{"mode", "auto"}}},
      {"/local/workspace", Json{{"workspace", (home() / "other").string()}}},
      {"/local/setup", Json{{"server", cp.url}, {"email", "user@example.com"}, {"password", "secret-pw"},
                            {"workspace", (home() / "other").string()}}},
      {"/local/logout", Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    auto r = post(c.route, c.body);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(read(orv() / "config.json"), before);
    // What an approval reads, what the file routes use, and what the page is shown.
    EXPECT_EQ(mode_now(), "always");
    EXPECT_EQ(state_workspace(), ws_before);
    Json info = body(get("/local/info"));
    EXPECT_EQ(info["approval_mode"], "always");
    EXPECT_EQ(info["workspace"], ws_before.string());
  }
  // No half-written temporary is left in the home folder.
  for (const auto& e : stdfs::directory_iterator(orv()))
    EXPECT_EQ(e.path().filename().string().find(".config.json.tmp"), std::string::npos) << e.path();

  // With space again, the same running bridge accepts the changes, so the failed attempts have not
  // left it stuck.
  disk.free();
  ASSERT_EQ(post("/local/mode", Json{{"mode", "auto"}}).status, 200);
  ASSERT_EQ(post("/local/workspace", Json{{"workspace", (home() / "other").string()}}).status, 200);
  EXPECT_EQ(mode_now(), "auto");
  EXPECT_EQ(config_file()["approval_mode"], "auto");
  EXPECT_EQ(state_workspace(), home() / "other");
  EXPECT_EQ(config_file()["assistant_workspace"], (home() / "other").string());
}

}  // namespace
}  // namespace orvantis::bridge
