// Undo end to end: the real program runs a scripted task against the test control
// plane that writes, deletes, and moves, removes and edits files with shell commands;
// then the task, and one step in the middle of it, are taken back through the routes,
// and forward again, also after a restart. The workspace is its own git repository,
// whose .git must not change by a single byte throughout.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "../checkpoints/tree.h"
#include "common/fs.h"
#include "common/json.h"
#include "support.h"

namespace orvantis {
namespace {

namespace stdfs = std::filesystem;
using checkpoints::testing::tree_state;
using testing::App;
using testing::AppOptions;
using testing::EventReader;
using testing::TestControlPlane;

Json call(const std::string& name, Json args, const std::string& id) {
  return Json{{"type", "tool_call"}, {"name", name}, {"arguments", std::move(args)}, {"call_id", id}};
}

void write(const stdfs::path& p, const std::string& content, bool exec = false) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  if (exec) ::chmod(p.c_str(), 0755);
}

bool contains(const Json& list, const std::string& path) {
  for (const Json& p : list)
    if (p == path) return true;
  return false;
}

class Undo : public ::testing::Test {
 protected:
  void start() {
    Json cfg{{"server", cp->url}, {"token", "tok-123"}, {"email", "me@example.com"},
             {"approval_mode", "auto"}, {"checkpoint_max_file_mb", 1}};
    app.emplace(AppOptions{.config_json = cfg.dump(), .root = root.path()});
  }
  std::vector<Json> run(const std::string& prompt) {
    EventReader r(app->port, "/local/run", Json{{"prompt", prompt}}.dump(),
                  {{"X-Local-Token", app->token}, {"Content-Type", "application/json"}});
    std::vector<Json> out;
    for (auto& e : r.rest()) out.push_back(Json::parse(e));
    return out;
  }
  Json post(const std::string& path, const Json& body, int want = 200) {
    auto r = app->post(path, body.dump());
    EXPECT_EQ(r.status, want) << path << " " << r.body;
    return Json::parse(r.body);
  }
  Json get(const std::string& path) {
    auto r = app->get(path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return Json::parse(r.body);
  }
  stdfs::path ws() const { return root.path() / "home/Documents/Orvantis"; }

  testing::TempDir root;
  std::optional<TestControlPlane> cp;
  std::optional<App> app;
};

TEST_F(Undo, ATaskAndOneOfItsStepsAreTakenBackAndForwardAgainAfterARestart) {
  cp.emplace(std::vector<std::string>{"--account", "me@example.com:password1", "--token", "tok-123"});
  start();
  const stdfs::path w = ws();
  write(w / "keep.txt", "keep me\n");
  write(w / "script.sh", "#!/bin/sh\necho hi\n", true);
  write(w / "notes/a.txt", "a\n");
  write(w / "notes/b.txt", "b\n");
  write(w / "data.txt", "old value\nsecond line\n");
  write(w / "move-me.txt", "moving\n");
  write(w / "big.bin", std::string(2 << 20, 'z'));
  stdfs::create_directories(w / "empty/inner");
  ASSERT_EQ(std::system(("cd '" + w.string() + "' && git init -q && git add keep.txt && git -c user.name=t -c "
                         "user.email=t@t commit -qm first").c_str()),
            0);
  const std::string git_state = tree_state(w / ".git");
  const std::string before = tree_state(w);

  Json turn1 = Json::array({call("write_file", {{"path", "new.txt"}, {"content", "fresh\n"}}, "s1"),
                            call("delete_file", {{"path", "notes/b.txt"}}, "s2")});
  Json turn2 = Json::array({call("run_command",
                                 {{"cmd", "mv move-me.txt moved.txt && rm keep.txt big.bin && sed -i 's/old/new/' data.txt"
                                          " && rm -r empty notes && echo now-a-file > notes && chmod -x script.sh"}},
                                 "s3"),
                            call("write_file", {{"path", "late.txt"}, {"content", "late\n"}}, "s4")});
  Json turn3 = Json::array({Json{{"type", "text"}, {"text", "好了"}}});
  testing::http(cp->port, "POST", "/_test/script", Json::array({turn1, turn2, turn3}).dump());

  std::vector<Json> events = run("整理一下文件");
  std::map<std::string, Json> steps;
  Json changes, warn;
  for (const Json& e : events) {
    if (e["type"] == "checkpoint") steps[e["call_id"]] = e;
    if (e["type"] == "changes") changes = e;
    if (e["type"] == "checkpoint_note") warn = e;
  }
  ASSERT_EQ(steps.size(), 4u) << dump_line(Json(events));
  ASSERT_TRUE(changes.is_object()) << dump_line(Json(events));
  EXPECT_EQ(changes["message"], "改动了 " + std::to_string(changes["count"].get<int>()) + " 个文件");
  EXPECT_GE(changes["count"].get<int>(), 9);
  ASSERT_TRUE(warn.is_object());
  EXPECT_NE(warn["message"].get<std::string>().find("big.bin"), std::string::npos) << warn;
  EXPECT_EQ(fs::read_file(w / "data.txt").value_or(""), "new value\nsecond line\n");
  EXPECT_EQ(tree_state(w / ".git"), git_state);

  Json list = get("/local/checkpoints");
  ASSERT_EQ(list["tasks"].size(), 1u);
  Json diffs = get("/local/checkpoints/changes?task=" + list["tasks"][0]["id"].get<std::string>());
  EXPECT_EQ(diffs["count"], changes["count"]);
  bool saw_sed = false;
  for (const Json& f : diffs["files"])
    if (f["path"] == "data.txt") saw_sed = f["patch"].get<std::string>().find("-old value\n+new value") != std::string::npos;
  EXPECT_TRUE(saw_sed) << diffs;

  // Undo of the middle: back to just before the shell command.
  Json mid = post("/local/undo", {{"to", steps["s3"]["before"]}});
  EXPECT_TRUE(mid["failed"].empty()) << mid;
  EXPECT_EQ(fs::read_file(w / "new.txt").value_or(""), "fresh\n");
  EXPECT_FALSE(stdfs::exists(w / "notes/b.txt"));
  EXPECT_EQ(fs::read_file(w / "notes/a.txt").value_or(""), "a\n");
  EXPECT_EQ(fs::read_file(w / "data.txt").value_or(""), "old value\nsecond line\n");
  EXPECT_TRUE(stdfs::is_directory(w / "empty/inner"));
  EXPECT_FALSE(stdfs::exists(w / "late.txt"));
  EXPECT_TRUE(stdfs::status(w / "script.sh").permissions() == (stdfs::perms::owner_all | stdfs::perms::group_read |
                                                                stdfs::perms::group_exec | stdfs::perms::others_read |
                                                                stdfs::perms::others_exec));
  // big.bin was removed by the task and never kept: named, not silently lost.
  ASSERT_EQ(mid["cannot_restore"].size(), 1u);
  EXPECT_EQ(mid["cannot_restore"][0]["path"], "big.bin");
  // Redo brings the end of the task back.
  Json redo = post("/local/redo", Json::object());
  EXPECT_TRUE(redo["redo"].get<bool>());
  EXPECT_TRUE(stdfs::exists(w / "late.txt"));
  EXPECT_EQ(fs::read_file(w / "notes").value_or(""), "now-a-file\n");

  // A file changed by hand since is named before anything is written.
  write(w / "moved.txt", "edited by hand\n");
  Json preview = post("/local/undo", {{"to", list["tasks"][0]["before"]}, {"preview", true}});
  EXPECT_TRUE(contains(preview["changed_since"], "moved.txt")) << preview;
  EXPECT_TRUE(contains(preview["recreated"], "move-me.txt")) << preview;
  EXPECT_TRUE(contains(preview["deleted"], "moved.txt")) << preview;
  EXPECT_EQ(fs::read_file(w / "moved.txt").value_or(""), "edited by hand\n") << "a preview writes nothing";

  // Restart, then take the whole task back from the reopened conversation.
  app.reset();
  start();
  Json undo = post("/local/undo", {{"to", list["tasks"][0]["before"]}});
  EXPECT_TRUE(undo["failed"].empty()) << undo;
  write(w / "big.bin", std::string(2 << 20, 'z'));  // the one file that could not come back
  EXPECT_EQ(tree_state(w), before);
  EXPECT_EQ(tree_state(w / ".git"), git_state);

  // The model hears of it with the next prompt; the page's log keeps the entry.
  Json current = get("/local/conversations/current");
  bool logged = false;
  for (const Json& e : current["entries"]) logged = logged || e["type"] == "restore";
  EXPECT_TRUE(logged);
  std::string session = fs::read_file(app->orvantis_home() / "sessions" / (list["conversation"].get<std::string>() + ".json"))
                            .value_or("");
  EXPECT_NE(session.find("用户把工作目录的文件恢复到了任务「整理一下文件」开始之前"), std::string::npos);

  // Clear errors for what cannot be done.
  Json missing = post("/local/undo", {{"to", std::string(40, 'a')}}, 404);
  EXPECT_NE(missing["detail"].get<std::string>().find("找不到这个检查点"), std::string::npos);
  Json usage = get("/local/checkpoints/usage");
  EXPECT_GT(usage["bytes"].get<long long>(), 0);
  post("/local/checkpoints/clean", Json::object());
  EXPECT_EQ(get("/local/checkpoints/usage")["bytes"], 0);
}

}  // namespace
}  // namespace orvantis
