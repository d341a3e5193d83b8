// Tasks end to end: the real program, logged in against the test control plane, runs
// scripted turns; the tests read the event stream as the page does and answer approvals.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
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
using testing::process_alive;

const std::string FAKE_SERVER = std::string(ORVANTIS_SOURCE_DIR) + "/testkit/mcp/fake_server.mjs";

Json ev(const std::string& text) { return Json::parse(text); }

Json call(const std::string& name, Json args, const std::string& id) {
  return Json{{"type", "tool_call"}, {"name", name}, {"arguments", std::move(args)}, {"call_id", id}};
}
Json say(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }
Json done(int spent) { return Json{{"type", "done"}, {"credits_spent", spent}, {"credits_left", "$balance"}}; }


bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

class Tasks : public ::testing::Test {
 protected:
  // Starts the app logged in, with the given extra configuration, and loads the script.
  void start(const Json& script, const std::string& config = "{}", std::vector<std::string> cp_args = {}) {
    std::vector<std::string> args = {"--account", "me@example.com:password1", "--token", "tok-123"};
    args.insert(args.end(), cp_args.begin(), cp_args.end());
    cp.emplace(args);
    Json cfg = Json::parse(config);
    cfg["server"] = cp->url;
    cfg["token"] = "tok-123";
    cfg["email"] = "me@example.com";
    app.emplace(AppOptions{.config_json = cfg.dump()});
    testing::http(cp->port, "POST", "/_test/script", script.dump());
    testing::http(cp->port, "DELETE", "/_test/requests");
  }
  std::unique_ptr<EventReader> run(const std::string& prompt) {
    auto r = std::make_unique<EventReader>(app->port, "/local/run", Json{{"prompt", prompt}}.dump(),
                                           std::vector<std::pair<std::string, std::string>>{
                                               {"X-Local-Token", app->token}, {"Content-Type", "application/json"}});
    return r;
  }
  // Reads events until one of `type` arrives; fails the test when the stream ends first.
  Json until(EventReader& r, const std::string& type) {
    while (auto e = r.next()) {
      Json j = ev(*e);
      seen.push_back(j);
      if (j["type"] == type) return j;
    }
    ADD_FAILURE() << "no " << type << " event";
    return Json::object();
  }
  std::vector<Json> all(EventReader& r) {
    std::vector<Json> out;
    for (auto& e : r.rest()) out.push_back(ev(e));
    return out;
  }
  Json approve(const Json& request, const std::string& decision) {
    auto r = app->post("/local/approve", Json{{"approval_id", request["approval_id"]}, {"decision", decision}}.dump());
    return Json{{"status", r.status}, {"body", r.body}};
  }
  Json cp_requests(const std::string& query = "") {
    return Json::parse(testing::http(cp->port, "GET", "/_test/requests" + query).body);
  }
  std::vector<Json> run_requests() {
    std::vector<Json> out;
    for (auto& r : cp_requests())
      if (r["path"] == "/api/agent/run") out.push_back(Json::parse(r["body"].get<std::string>()));
    return out;
  }
  std::string workspace() { return (app->user_home() / "Documents/Orvantis").string(); }

  std::optional<TestControlPlane> cp;
  std::optional<App> app;
  std::vector<Json> seen;
};

TEST_F(Tasks, PlainAnswerStreamsWithExactFramingAndCredits) {
  start(Json::array({Json::array({say("你好"), say("，世界"), done(3)})}));
  auto r = run("打个招呼");
  EXPECT_EQ(r->status(), 200);
  std::string head = r->head();
  EXPECT_NE(head.find("text/event-stream"), std::string::npos);
  EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(head.find("X-Accel-Buffering: no"), std::string::npos);
  auto events = r->rest();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], R"({"type": "text", "text": "你好"})");
  EXPECT_EQ(events[2], R"({"type": "done", "credits_spent": 3, "credits_left": 97})");

  auto requests = run_requests();
  ASSERT_EQ(requests.size(), 1u);
  Json first = requests[0];
  EXPECT_EQ(first["input"], Json::parse(R"([{"role": "user", "content": "打个招呼"}])"));
  EXPECT_EQ(first["session_id"].get<std::string>().size(), 16u);
  EXPECT_NE(first["system"].get<std::string>().find("工作目录：" + workspace()), std::string::npos);
  ASSERT_EQ(first["tools"].size(), 9u);
  std::string sid = first["session_id"];
  EXPECT_TRUE(std::filesystem::exists(app->orvantis_home() / "sessions" / (sid + ".json")));
}

// A long turn read by a page that stops reading for a while: the connection fills, the
// rest waits in the task's queue (and the stream's reader waits for it), and once the
// page reads again every event arrives, whole, once and in order.
TEST_F(Tasks, APageThatPausesGetsEveryEventOfAFloodInOrder) {
  constexpr int N = 2000;
  const std::string pad(8000, 'x');
  Json turn = Json::array();
  for (int i = 0; i < N; ++i) turn.push_back(say("片段 " + std::to_string(i) + " " + pad));
  turn.push_back(done(1));
  start(Json::array({turn}));
  auto r = run("长一点");
  ASSERT_EQ(until(*r, "text")["text"], "片段 0 " + pad);
  std::this_thread::sleep_for(500ms);
  auto rest = all(*r);
  ASSERT_EQ(rest.size(), static_cast<std::size_t>(N));
  for (int i = 1; i < N; ++i)
    ASSERT_EQ(rest[i - 1]["text"], "片段 " + std::to_string(i) + " " + pad) << "event " << i;
  EXPECT_EQ(rest.back()["type"], "done");
}

TEST_F(Tasks, ToolCallsRunAfterApprovalAndTheirOutputsGoBack) {
  Json turn1 = Json::array({say("我来写文件"),
                            Json{{"type", "output_items"}, {"items", Json::array({Json{{"type", "function_call"}, {"call_id", "c1"}}})}},
                            call("write_file", Json{{"path", "hello.txt"}, {"content", "你好"}}, "c1"),
                            call("run_command", Json{{"cmd", "cat hello.txt"}}, "c2")});
  Json turn2 = Json::array({say("完成"), done(2)});
  start(Json::array({turn1, turn2}), R"({"approval_mode": "smart"})");
  auto r = run("写个文件");

  Json tool = until(*r, "tool");
  EXPECT_EQ(tool["label"], "写入 hello.txt（2 字符）");
  EXPECT_EQ(tool["level"], "modify");
  Json ask = until(*r, "approval_request");
  EXPECT_EQ(ask["name"], "write_file");
  EXPECT_EQ(ask["allow_session"], true);
  EXPECT_EQ(ask["approval_id"].get<std::string>().size(), 16u);
  EXPECT_EQ(approve(ask, "allow")["status"], 200);
  EXPECT_EQ(approve(ask, "allow")["status"], 409) << "an answered approval cannot be answered again";

  Json ask2 = until(*r, "approval_request");
  EXPECT_EQ(ask2["name"], "run_command");
  EXPECT_EQ(ask2["args"], (Json{{"cmd", "cat hello.txt"}})) << "the request carries the whole call";
  approve(ask2, "allow");
  for (auto& e : all(*r)) seen.push_back(e);
  std::vector<Json> results;
  for (auto& e : seen)
    if (e["type"] == "tool_result") results.push_back(e);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["call_id"], "c1");
  EXPECT_EQ(results[1]["call_id"], "c2");
  EXPECT_NE(results[1]["output"].get<std::string>().find("你好"), std::string::npos);
  EXPECT_EQ(dump_line(seen.back()), R"({"type": "done", "credits_spent": 2, "credits_left": 98})");
  EXPECT_EQ(fs::read_file(workspace() + "/hello.txt").value_or(""), "你好");

  auto requests = run_requests();
  ASSERT_EQ(requests.size(), 2u);
  Json input = requests[1]["input"];
  ASSERT_EQ(input.size(), 4u);
  EXPECT_EQ(input[1]["type"], "function_call");
  EXPECT_EQ(input[2]["type"], "function_call_output");
  EXPECT_EQ(input[2]["call_id"], "c1");
  EXPECT_EQ(input[3]["call_id"], "c2");
}

// An edit of an existing file is asked about with the change itself: allowing writes
// exactly that change and the result carries it; denying leaves the file byte for byte;
// a file saved by someone else while the card waits is not written over.
TEST_F(Tasks, AnEditIsShownBeforeItIsAllowedAndWrittenOnlyAsShown) {
  const std::string before = "one\r\ntwo\r\nthree\r\n";
  Json edit = Json{{"path", "notes.txt"}, {"old_text", "two\n"}, {"new_text", "2\n2b\n"}};
  struct Case {
    const char* name;
    const char* decision;
    const char* saved_meanwhile;  // written to the file before the answer; null: nothing
    std::string want_file;
    const char* want_output;  // the start of the call's result
  } cases[] = {
      {"allowed", "allow", nullptr, "one\r\n2\r\n2b\r\nthree\r\n", "已修改 notes.txt：−1 +2 行"},
      {"denied", "deny", nullptr, before, "用户拒绝了这一步"},
      {"changed on disk meanwhile", "allow", "one\ntwo\nthree\nfour\n", "one\ntwo\nthree\nfour\n",
       "执行失败：notes.txt 在显示改动之后被改过"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    start(Json::array({Json::array({call("edit_file", edit, "e1")}), Json::array({say("好"), done(1)})}),
          R"({"approval_mode": "smart"})");
    std::filesystem::create_directories(workspace());
    std::ofstream(workspace() + "/notes.txt", std::ios::binary) << before;
    auto r = run("改一行");
    EXPECT_EQ(until(*r, "tool")["label"], "修改 notes.txt（−1 +2 行）");
    Json ask = until(*r, "approval_request");
    EXPECT_EQ(ask["label"], "修改 notes.txt（−1 +2 行）");
    Json change = ask["change"];
    EXPECT_EQ(change["kind"], "modify");
    EXPECT_EQ(change["diff"], "@@ -1,3 +1,4 @@\n one\n-two\n+2\n+2b\n three\n");
    EXPECT_EQ(fs::read_file(workspace() + "/notes.txt").value_or(""), before) << "nothing is written before the answer";
    if (c.saved_meanwhile) std::ofstream(workspace() + "/notes.txt", std::ios::binary) << c.saved_meanwhile;
    approve(ask, c.decision);
    Json result = until(*r, "tool_result");
    EXPECT_EQ(result["output"].get<std::string>().rfind(c.want_output, 0), 0u) << result["output"];
    EXPECT_EQ(result.contains("change"), std::string(c.name) == "allowed");
    if (result.contains("change")) {
      EXPECT_EQ(result["change"], change) << "the card keeps the change as it was made";
    }
    all(*r);
    EXPECT_EQ(fs::read_file(workspace() + "/notes.txt").value_or(""), c.want_file);
  }
}

TEST_F(Tasks, SmartModeAsksOncePerKindButAlwaysForDangerAndNeverForReading) {
  Json turn = Json::array({call("read_file", Json{{"path", "x.txt"}}, "r1"),
                           call("write_file", Json{{"path", "a.txt"}, {"content", "1"}}, "w1"),
                           call("write_file", Json{{"path", "b.txt"}, {"content", "2"}}, "w2"),
                           call("delete_file", Json{{"path", "a.txt"}}, "d1")});
  Json next_task = Json::array({call("write_file", Json{{"path", "c.txt"}, {"content", "3"}}, "w3")});
  start(Json::array({turn, Json::array({say("好")}), next_task, Json::array({say("好")})}),
        R"({"approval_mode": "smart"})");
  auto r = run("改文件");
  Json ask = until(*r, "approval_request");
  EXPECT_EQ(ask["name"], "write_file");
  approve(ask, "session");
  Json ask2 = until(*r, "approval_request");
  EXPECT_EQ(ask2["name"], "delete_file") << "the second write ran without asking";
  EXPECT_EQ(ask2["level"], "danger");
  EXPECT_EQ(ask2["allow_session"], false);
  approve(ask2, "deny");
  for (auto& e : all(*r)) seen.push_back(e);
  int asked = 0;
  for (auto& e : seen) asked += e["type"] == "approval_request";
  EXPECT_EQ(asked, 2);
  for (auto& e : seen)
    if (e["type"] == "tool_result" && e["call_id"] == "d1") {
      EXPECT_EQ(e["output"], "用户拒绝了这一步。换个更稳妥的做法，或者停下来问他。");
    }
  EXPECT_TRUE(std::filesystem::exists(workspace() + "/a.txt"));

  // A new task starts with nothing granted.
  auto r2 = run("再改");
  Json again = until(*r2, "approval_request");
  EXPECT_EQ(again["name"], "write_file");
  approve(again, "allow");
  all(*r2);
}

// After "本任务内都允许" for a change, a destructive command in disguise is still asked
// about, as danger, while an ordinary one runs without a question.
TEST_F(Tasks, DisguisedDestructiveCommandsStillAskAfterASessionGrant) {
  const std::vector<std::string> disguised = {"r''m -r keep", "rm\t-rf keep", "find keep -delete",
                                              "python3 -c \"import shutil; shutil.rmtree('keep')\"",
                                              "echo x >$HOME/owned.txt", "echo x > .git/hooks/pre-commit"};
  Json turn = Json::array({call("write_file", Json{{"path", "keep/a.txt"}, {"content", "1"}}, "w1"),
                           call("run_command", Json{{"cmd", "mkdir -p made && cd made"}}, "c0")});
  for (std::size_t i = 0; i < disguised.size(); ++i) {
    turn.push_back(call("run_command", Json{{"cmd", disguised[i]}}, "d" + std::to_string(i)));
  }
  start(Json::array({turn, Json::array({say("好")})}), R"({"approval_mode": "smart"})");
  auto r = run("收拾一下");
  Json ask = until(*r, "approval_request");
  EXPECT_EQ(ask["name"], "write_file");
  approve(ask, "session");
  for (const std::string& cmd : disguised) {
    SCOPED_TRACE(cmd);
    Json danger = until(*r, "approval_request");
    EXPECT_EQ(danger["args"]["cmd"], cmd) << "the ordinary command before it ran without a question";
    EXPECT_EQ(danger["level"], "danger");
    EXPECT_EQ(danger["allow_session"], false);
    approve(danger, "deny");
  }
  for (auto& e : all(*r)) seen.push_back(e);
  for (auto& e : seen) {
    if (e["type"] == "tool" && e["name"] == "run_command" && e["args"]["cmd"] != "mkdir -p made && cd made") {
      EXPECT_EQ(e["level"], "danger") << e.dump();
    }
  }
  EXPECT_TRUE(std::filesystem::exists(workspace() + "/keep/a.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(workspace() + "/made"));
  EXPECT_FALSE(std::filesystem::exists(app->user_home() / "owned.txt"));
}

TEST_F(Tasks, AutoModeAsksNothingAndAlwaysModeAsksEveryChange) {
  struct Case {
    const char* mode;
    int want_asked;
  } cases[] = {{"auto", 0}, {"always", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    seen.clear();
    Json turn = Json::array({call("write_file", Json{{"path", "a.txt"}, {"content", "1"}}, "w1"),
                             call("write_file", Json{{"path", "b.txt"}, {"content", "2"}}, "w2")});
    start(Json::array({turn, Json::array({say("好")})}), Json{{"approval_mode", c.mode}}.dump());
    auto r = run("写");
    int asked = 0;
    while (auto e = r->next()) {
      Json j = ev(*e);
      if (j["type"] == "approval_request") {
        ++asked;
        // A grant for the rest of the task holds only in smart mode, so it is not offered here.
        EXPECT_EQ(j["allow_session"], false);
        approve(j, "session");
      }
    }
    EXPECT_EQ(asked, c.want_asked);
  }
}

TEST_F(Tasks, StopDuringACommandKillsItAndEndsWithStopped) {
  start(Json::array({Json::array({call("run_command", Json{{"cmd", "sleep 97.25; echo never"}}, "c1")})}),
        R"({"approval_mode": "auto"})");
  auto r = run("睡一会");
  until(*r, "tool");
  ASSERT_TRUE(eventually([] { return process_alive("sleep 97.25"); }));
  EXPECT_EQ(app->post("/local/stop", "{}").body, R"({"ok":true,"stopped":true})");
  auto rest = all(*r);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(dump_line(rest.back()), R"({"type": "stopped", "message": "已停止"})");
  EXPECT_TRUE(eventually([] { return !process_alive("sleep 97.25"); }));
  EXPECT_EQ(app->post("/local/stop", "{}").body, R"({"ok":true,"stopped":false})");
}

TEST_F(Tasks, StopDuringAnApprovalEndsTheWaitAndTheIdExpires) {
  start(Json::array({Json::array({call("write_file", Json{{"path", "a.txt"}, {"content", "1"}}, "w1")})}));
  auto r = run("写");
  Json ask = until(*r, "approval_request");
  app->post("/local/stop", "{}");
  auto rest = all(*r);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back()["type"], "stopped");
  EXPECT_EQ(approve(ask, "allow")["status"], 409);
  EXPECT_FALSE(std::filesystem::exists(workspace() + "/a.txt"));
}

TEST_F(Tasks, StopDuringASlowStreamClosesTheControlPlaneConnection) {
  start(Json::array({Json::array({say("开始"), Json{{"_stall", true}}})}));
  auto r = run("慢慢来");
  until(*r, "text");
  app->post("/local/stop", "{}");
  EXPECT_EQ(all(*r).back()["type"], "stopped");
  Json requests = cp_requests("?until_closed=1&timeout_ms=5000");
  bool closed = false;
  for (auto& q : requests) closed = closed || q.value("stream", "") == "client_closed";
  EXPECT_TRUE(closed);
  // The flag is free again.
  EXPECT_TRUE(eventually([&] { return app->post("/local/run", R"({"prompt": "x"})").status != 429; }));
}

TEST_F(Tasks, ControlPlaneErrorEventGivesTwoErrorsAndRunsNoCall) {
  start(Json::array({Json::array({call("write_file", Json{{"path", "a.txt"}, {"content", "1"}}, "w1"),
                                  Json{{"type", "error"}, {"message", "额度不足"}}})}),
        R"({"approval_mode": "auto"})");
  auto events = all(*run("写"));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(dump_line(events[events.size() - 2]), R"({"type": "error", "message": "额度不足"})");
  EXPECT_EQ(dump_line(events.back()), R"({"type": "error", "message": "额度不足"})");
  EXPECT_FALSE(std::filesystem::exists(workspace() + "/a.txt"));
}

TEST_F(Tasks, RefusedRequestFailsTheTaskAndFreesTheFlag) {
  start(Json::array({Json::array({say("好")})}), "{}", {"--reply", R"(/api/agent/run=500:{"detail":"服务器忙"})"});
  auto events = all(*run("一"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(dump_line(events[0]), R"({"type": "error", "message": "服务器忙"})");
  EXPECT_EQ(all(*run("二")).size(), 1u) << "the next task is accepted";
}

TEST_F(Tasks, SecondTaskIsRefusedWhileOneRunsAndPromptLimitsHold) {
  start(Json::array({Json::array({say("开始"), Json{{"_stall_ms", 3000}}, say("完")})}));
  auto r = run("一");
  until(*r, "text");
  auto second = app->post("/local/run", R"({"prompt": "二"})");
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.body, R"({"detail":"上一个任务还在跑，等它结束再发下一条"})");
  EXPECT_EQ(app->post("/local/run", R"({"prompt": ""})").status, 422);
  EXPECT_EQ(app->post("/local/run", Json{{"prompt", std::string(20001, 'x')}}.dump()).status, 422);
  app->post("/local/stop", "{}");
  all(*r);
}

TEST_F(Tasks, TurnLimitZeroSendsNothingAndSavesTheUserItem) {
  start(Json::array(), R"({"max_turns": 0})");
  auto events = all(*run("你好"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(dump_line(events[0]), R"({"type": "text", "text": "\n（已达 0 轮上限，任务暂停）"})");
  EXPECT_TRUE(run_requests().empty());
  int files = 0;
  for (auto& f : std::filesystem::directory_iterator(app->orvantis_home() / "sessions")) {
    ++files;
    EXPECT_NE(fs::read_file(f.path()).value_or("").find(R"("items": [{"role": "user", "content": "你好"}])"),
              std::string::npos);
  }
  EXPECT_EQ(files, 1);
}

TEST_F(Tasks, ATaskOutlivesItsStreamAndAFollowerSeesItToItsEnd) {
  // The command ends by itself: closing the stream while it runs changes nothing, and
  // a page that follows afterwards gets what was shown so far, then the rest, once.
  start(Json::array({Json::array({say("先等"), say("一下"), call("run_command", Json{{"cmd", "sleep 1.25; echo 做完了"}}, "c1")}),
                     Json::array({say("好了"), done(1)})}),
        R"({"approval_mode": "auto"})");
  auto r = run("睡");
  until(*r, "tool");
  r->close();
  auto follower = [&] {
    return std::make_unique<EventReader>(app->port, "/local/follow", "{}",
                                         std::vector<std::pair<std::string, std::string>>{
                                             {"X-Local-Token", app->token}, {"Content-Type", "application/json"}});
  };
  auto f = follower();
  auto events = all(*f);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["type"], "snapshot");
  std::string types, text;
  for (const Json& e : events[0]["entries"]) {
    if (e["type"] == "tool_output") continue;
    types += e["type"].get<std::string>() + " ";
    if (e["type"] == "text") text += e["text"].get<std::string>();
  }
  for (std::size_t i = 1; i < events.size(); ++i) {
    if (events[i]["type"] == "tool_output") continue;  // live output: how much depends on timing
    types += events[i]["type"].get<std::string>() + " ";
    if (events[i]["type"] == "text") text += events[i]["text"].get<std::string>();
  }
  EXPECT_EQ(types, "user text tool tool_result checkpoint text done end ") << "the task ran to its end";
  EXPECT_EQ(text, "先等一下好了");
  for (const Json& e : events) {
    if (e["type"] == "tool_result") {
      EXPECT_NE(e["output"].get<std::string>().find("做完了"), std::string::npos);
    }
  }

  // With nothing running, a follower gets the conversation and the stream ends.
  auto idle = all(*follower());
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0]["running"], false);

  // A task whose page went away is still stopped by "停止", its command with it.
  testing::http(cp->port, "POST", "/_test/script",
                Json::array({Json::array({call("run_command", Json{{"cmd", "sleep 96.75"}}, "c2")})}).dump());
  auto r2 = run("再睡");
  until(*r2, "tool");
  ASSERT_TRUE(eventually([] { return process_alive("sleep 96.75"); }));
  r2->close();
  auto f2 = follower();
  ASSERT_EQ(ev(*f2->next())["running"], true);
  EXPECT_TRUE(process_alive("sleep 96.75"));
  EXPECT_EQ(app->post("/local/stop", "{}").body, R"({"ok":true,"stopped":true})");
  std::vector<std::string> tail;
  for (auto& e : all(*f2)) tail.push_back(e["type"]);
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(tail[tail.size() - 2], "stopped");
  EXPECT_EQ(tail.back(), "end");
  EXPECT_TRUE(eventually([] { return !process_alive("sleep 96.75"); }));
  EXPECT_TRUE(eventually([&] { return run("再来")->status() == 200; }));
}

TEST_F(Tasks, FailingMcpServerWarnsFirstAndOffersNoTools) {
  std::filesystem::create_directories(std::filesystem::temp_directory_path());
  start(Json::array({Json::array({say("好")})}));
  std::ofstream(app->orvantis_home() / "mcp.json") << R"({"servers": {"broken": {"command": "/nonexistent/mcp-server"}}})";
  auto events = all(*run("你好"));
  // The set-up says which server it starts, clears that notice, then warns.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], (Json{{"type", "progress"}, {"message", "正在启动 MCP 服务「broken」…（已等 0 秒）"}}));
  EXPECT_EQ(events[1], (Json{{"type", "progress"}, {"message", ""}}));
  EXPECT_EQ(events[2]["type"], "warn");
  EXPECT_EQ(events[2]["message"].get<std::string>().rfind("MCP「broken」未启动：", 0), 0u);
  EXPECT_EQ(events[3]["type"], "text");
  auto requests = run_requests();
  ASSERT_EQ(requests.size(), 1u);
  for (auto& t : requests[0]["tools"]) EXPECT_EQ(t["name"].get<std::string>().find("mcp__"), std::string::npos);
  EXPECT_EQ(requests[0]["system"].get<std::string>().find("可用 MCP 服务"), std::string::npos);
}

TEST_F(Tasks, NextPromptRightAfterTheStreamEndsIsAcceptedWhileStubbornServersStop) {
  start(Json::array({Json::array({say("一")}), Json::array({say("二")})}));
  // Three servers that ignore the terminate signal: stopping them takes the full stop
  // limit, which must hold neither the end of the stream nor the next task.
  Json servers = Json::object();
  for (const char* name : {"a", "b", "c"})
    servers[name] = Json{{"command", fs::which("node").string()},
                         {"args", Json::array({FAKE_SERVER, "--ignore-term", "--label", "stubborn-4711"})}};
  std::ofstream(app->orvantis_home() / "mcp.json") << Json{{"servers", servers}}.dump();
  for (const char* prompt : {"一", "二"}) {
    SCOPED_TRACE(prompt);
    auto r = run(prompt);
    ASSERT_EQ(r->status(), 200) << "refused: the previous task still held the flag";
    auto events = all(*r);
    std::erase_if(events, [](const Json& e) { return e["type"] == "progress"; });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["text"], prompt);
  }
  EXPECT_TRUE(eventually([] { return !process_alive("stubborn-4711"); }, 30s)) << "the servers are stopped in the end";
}

TEST_F(Tasks, ModeSwitchDuringATaskAppliesToTheNextCall) {
  Json turn = Json::array({call("write_file", Json{{"path", "a.txt"}, {"content", "1"}}, "w1"),
                           call("write_file", Json{{"path", "b.txt"}, {"content", "2"}}, "w2"),
                           call("write_file", Json{{"path", "c.txt"}, {"content", "3"}}, "w3")});
  start(Json::array({turn, Json::array({say("好")})}), R"({"approval_mode": "always"})");
  auto r = run("写");
  approve(until(*r, "approval_request"), "session");
  Json second = until(*r, "approval_request");
  EXPECT_EQ(second["name"], "write_file") << "always asks again despite the session answer";
  EXPECT_EQ(app->post("/local/mode", R"({"mode": "smart"})").status, 200);
  approve(second, "allow");
  for (auto& e : all(*r)) EXPECT_NE(e["type"], "approval_request") << "smart honours the granted kind";
  EXPECT_TRUE(std::filesystem::exists(workspace() + "/c.txt"));
}

TEST_F(Tasks, QuittingEndsRunningCommandsTheirBackgroundJobsAndMcpServers) {
  const std::string fake_mcp = std::string(ORVANTIS_SOURCE_DIR) + "/testkit/mcp/fake_server.mjs";
  struct Case {
    const char* name;
    int sig;
    std::string job, command, mcp;  // markers of the processes that must not survive
    std::string detach = "";        // put before the job
  } cases[] = {
      {"terminate signal", SIGTERM, "sleep 1001.5", "sleep 1002.5", "quit-mcp-one"},
      {"Ctrl+C", SIGINT, "sleep 1003.5", "sleep 1004.5", "quit-mcp-two"},
      // A job that leaves the command's group and session: no group kill reaches it.
      {"a detached job, terminate signal", SIGTERM, "sleep 1005.5", "sleep 1006.5", "quit-mcp-three", "setsid "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a subreaper (the portable layer, as on macOS) a job that left its group and
    // parent is out of the app's reach; only the Linux layer adopts it.
    if (!c.detach.empty() && std::string_view(ORVANTIS_PLATFORM_NAME) != "linux") continue;
    start(Json::array({Json::array({call("run_command", Json{{"cmd", c.detach + c.job + " & " + c.command}}, "c1")})}),
          R"({"approval_mode": "auto"})");
    // A launcher that runs the real server as its own child, as npx does.
    Json servers = {{"quit", {{"command", "node"}, {"args", {fake_mcp, "--launch", "--ignore-term", "--label", c.mcp}}}}};
    std::ofstream(app->orvantis_home() / "mcp.json") << Json{{"servers", servers}}.dump();
    auto r = run("睡");
    until(*r, "tool");
    for (const std::string& m : {c.job, c.command, c.mcp}) ASSERT_TRUE(eventually([&] { return process_alive(m); })) << m;

    EXPECT_EQ(app->proc->stop(c.sig), 0);
    for (const std::string& m : {c.job, c.command, c.mcp})
      EXPECT_TRUE(eventually([&] { return !process_alive(m); })) << m << " outlived the app";
  }
}

// Every function_call of a request's input must be followed by its output: an
// OpenAI-compatible upstream refuses the conversation otherwise.
std::vector<std::string> unanswered(const Json& input) {
  std::vector<std::string> open;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i].value("type", "") != "function_call") continue;
    bool found = false;
    for (std::size_t j = i + 1; j < input.size(); ++j)
      found = found || (input[j].value("type", "") == "function_call_output" && input[j]["call_id"] == input[i]["call_id"]);
    if (!found) open.push_back(input[i]["call_id"]);
  }
  return open;
}

TEST_F(Tasks, CallsThatAStopOrAFailureKeptFromRunningAreAnsweredInTheNextRequest) {
  Json items = Json{{"type", "output_items"},
                    {"items", Json::array({Json{{"type", "function_call"}, {"call_id", "w1"}, {"name", "write_file"}},
                                           Json{{"type", "function_call"}, {"call_id", "r1"}, {"name", "run_command"}}})}};
  Json calls = Json::array({items, call("write_file", Json{{"path", "a.txt"}, {"content", "1"}}, "w1"),
                            call("run_command", Json{{"cmd", "true"}}, "r1")});
  struct Case {
    const char* name;
    Json turn;
    bool stop;  // stop while the first call waits for its approval
    std::string output;
  } cases[] = {
      {"stopped", calls, true, "用户停止了任务，这一步没有执行。"},
      {"failed", [&] {
         Json t = calls;
         t.push_back(Json{{"type", "error"}, {"message", "额度不足"}});
         return t;
       }(),
       false, "任务出错，这一步没有执行：额度不足"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(Json::array({c.turn, Json::array({say("好")})}));
    auto r = run("写");
    if (c.stop) {
      until(*r, "approval_request");
      app->post("/local/stop", "{}");
    }
    EXPECT_EQ(all(*r).back()["type"], c.stop ? "stopped" : "error");

    all(*run("继续"));
    auto requests = run_requests();
    ASSERT_EQ(requests.size(), 2u);
    Json input = requests[1]["input"];
    EXPECT_EQ(unanswered(input), std::vector<std::string>{}) << input.dump();
    ASSERT_EQ(input.size(), 6u) << input.dump();
    EXPECT_EQ(input[3], (Json{{"type", "function_call_output"}, {"call_id", "w1"}, {"output", c.output}}));
    EXPECT_EQ(input[4], (Json{{"type", "function_call_output"}, {"call_id", "r1"}, {"output", c.output}}));
    EXPECT_EQ(input[5], (Json{{"role", "user"}, {"content", "继续"}}));
    EXPECT_FALSE(std::filesystem::exists(workspace() + "/a.txt"));
  }
}

}  // namespace
}  // namespace orvantis
