// The sandbox as the page meets it: its state in /local/info, and the route that runs
// a command the sandbox refused once more, outside it, at the user's word.
#include "agent/bridge/conversation.h"
#include "agent/tools/tools.h"
#include "common/process.h"
#include "routes_fixture.h"

namespace orvantis::bridge {
namespace {

constexpr const char* ORIGINAL = "the user's own words\n";

class SandboxRoutes : public RoutesTest {
 protected:
  void SetUp() override { write(home() / "keep.txt", ORIGINAL); }

  // A turn of the open conversation: the model's run_command call and its result.
  void add_call(const std::string& call_id, const Json& args, const std::string& output) {
    on_loop([&] {
      Json& items = bridge->conversation->session.items;
      items.push_back(Json{{"role", "user"}, {"content", "prompt"}});
      items.push_back(Json{{"type", "function_call"}, {"name", "run_command"}, {"arguments", dump_line(args)},
                           {"call_id", call_id}});
      items.push_back(Json{{"type", "function_call_output"}, {"call_id", call_id}, {"output", output}});
      return 0;
    });
  }
  std::string refused() const {
    return "退出码 1\n[stderr]\nPermission denied\n" + std::string(tools::SANDBOX_REFUSED) + ws().string();
  }
  testing::HttpReply rerun(const std::string& call_id) { return post("/local/sandbox/rerun", Json{{"call_id", call_id}}); }
};

TEST_F(SandboxRoutes, RunsExactlyTheRefusedCommandOnceOutsideAndTellsTheModel) {
  start();
  stdfs::create_directories(ws() / "sub");
  add_call("call_1", Json{{"cmd", "pwd; echo more >> \"$HOME/keep.txt\""}, {"cwd", "sub"}}, refused());

  testing::HttpReply r = rerun("call_1");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string output = "退出码 0\n" + (ws() / "sub").string() + "\n";
  EXPECT_EQ(body(r)["output"], output);
  EXPECT_EQ(read(home() / "keep.txt"), std::string(ORIGINAL) + "more\n");

  // The model reads it on the next turn; the page draws it under the card, also after a restart.
  Json last_item = on_loop([this] { return bridge->conversation->session.items.back(); });
  EXPECT_EQ(last_item["role"], "user");
  EXPECT_EQ(last_item["content"], "（备注）用户让这条命令不用沙箱又运行了一次：pwd; echo more >> \"$HOME/keep.txt\"\n结果：" + output);
  Json view = body(get("/local/conversations/current"));
  ASSERT_TRUE(view["entries"].is_array() && !view["entries"].empty()) << view.dump();
  Json note = view["entries"].back();
  EXPECT_EQ(note["type"], "note");
  EXPECT_EQ(note["call_id"], "call_1");
  EXPECT_EQ(note["output"], output);
  std::string id = on_loop([this] { return bridge->conversation->session.id; });
  std::optional<Json> saved = read_json(orv() / "sessions" / (id + ".json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->dump().find("（备注）") != std::string::npos, true);

  // Once: a second click changes nothing.
  r = rerun("call_1");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r), "这条命令已经在沙箱外运行过一次了");
  EXPECT_EQ(read(home() / "keep.txt"), std::string(ORIGINAL) + "more\n");
}

TEST_F(SandboxRoutes, RefusesWhatIsNotARefusedCommandOfTheOpenConversation) {
  configure(Json{{"command_timeout", 1}});
  start();
  add_call("not_refused", Json{{"cmd", "echo more >> \"$HOME/keep.txt\""}}, "退出码 0");
  add_call("slow", Json{{"cmd", "sleep 30"}}, refused());

  testing::HttpReply r = rerun("nobody");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "这个对话里找不到这条命令");
  r = rerun("not_refused");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r), "这条命令没有被沙箱挡住，不用在沙箱外运行");
  EXPECT_EQ(read(home() / "keep.txt"), ORIGINAL);

  on_loop([this] { return bridge->state.busy = true; });
  r = rerun("slow");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r), "任务还在跑，等它结束（或者先停止）再在沙箱外运行");
  on_loop([this] { return bridge->state.busy = false; });

  // The settings' time limit holds outside the sandbox too.
  r = rerun("slow");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["output"], "命令超时（1 秒），已终止");
  EXPECT_FALSE(on_loop([this] { return bridge->state.busy; }));
}

TEST_F(SandboxRoutes, InfoTellsWhetherCommandsRunInTheSandbox) {
  configure(Json{{"sandbox_write_paths", Json::array({"~/.npm", "relative/ignored", 7})}});
  stdfs::create_directories(home() / ".npm");
  start();
  Json sandbox = body(get("/local/info"))["sandbox"];
  process::SandboxSupport support = process::sandbox_support();
  if (support.available) {
    EXPECT_EQ(sandbox["active"], true);
    EXPECT_EQ(sandbox["kind"], support.kind);
    EXPECT_EQ(sandbox["abi"], support.abi);
    ASSERT_TRUE(sandbox["writable"].is_array());
    EXPECT_EQ(sandbox["writable"].front(), stdfs::canonical(ws()).string());
    EXPECT_EQ(sandbox["writable"].back(), stdfs::canonical(home() / ".npm").string());
  } else {
    EXPECT_EQ(sandbox["active"], false);
    EXPECT_EQ(sandbox["reason"], support.reason);
  }
}

TEST_F(SandboxRoutes, InfoSaysWhyWhenTheSettingTurnsItOff) {
  configure(Json{{"sandbox", "off"}});
  start();
  Json sandbox = body(get("/local/info"))["sandbox"];
  EXPECT_EQ(sandbox["active"], false);
  EXPECT_EQ(sandbox["kind"], "none");
  EXPECT_EQ(sandbox["reason"], "设置里关掉了沙箱");
}

}  // namespace
}  // namespace orvantis::bridge
