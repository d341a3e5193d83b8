// Tasks cut short, end to end on the real program: stops and closed streams at any
// moment, a process killed in the middle of its first task, a stop in the middle of a
// reply, and a disk that fills while a reply is being saved. Whatever happens, the
// process lives, every conversation opens, and what was shown is what was kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <fstream>
#include <random>
#include <thread>

#include "common/fs.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/platform.h"
#include "support.h"

namespace orvantis {
namespace {

using namespace std::chrono_literals;
using testing::App;
using testing::AppOptions;
using testing::EventReader;
using testing::TestControlPlane;
namespace stdfs = std::filesystem;

// One text event of a control plane script. `delay_ms` is left out when 0, so the event then holds
// just its type and text.
Json say(const std::string& text, int delay_ms = 0) {
  Json e{{"type", "text"}, {"text", text}};
  if (delay_ms) e["delay_ms"] = delay_ms;
  return e;
}
// The event that carries the finished assistant message. Tests also take its ["items"][0] as the
// form in which a reply is expected in the session file and in the next request's input.
Json reply_items(const std::string& text) {
  return Json{{"type", "output_items"},
              {"items", Json::array({Json{{"type", "message"},
                                          {"role", "assistant"},
                                          {"content", Json::array({Json{{"type", "output_text"}, {"text", text}}})}}})}};
}
Json done() { return Json{{"type", "done"}, {"credits_spent", 1}, {"credits_left", "$balance"}}; }

// Polls every 20 ms and looks once more after the deadline, so a condition that came true during
// the last sleep still counts. `cond` may run many times and must bear repeating; the limit does
// not cut short a call in progress.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// A saved conversation of about `bytes` bytes of text, made the open one.
std::string seed_conversation(const stdfs::path& orvantis_home, std::size_t bytes) {
  std::string id = "big" + std::to_string(bytes);
  Json items = Json::array();
  std::string line = "这是一段很长的历史对话，用来把会话撑大。";  // 60 bytes
  std::string chunk;
  while (chunk.size() < 8000) chunk += line;
  // The chunk stops growing at 134 lines, 8040 bytes, so each round adds about 16080 bytes and the
  // total may overshoot. For 51200 bytes the loop runs at n = 0, 16080, 32160 and 48240: four
  // pairs, about 64 KB.
  for (std::size_t n = 0; n < bytes; n += 2 * chunk.size()) {
    items.push_back(Json{{"role", "user"}, {"content", "问：" + chunk}});
    items.push_back(reply_items("答：" + chunk)["items"][0]);
  }
  stdfs::create_directories(orvantis_home / "sessions");
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // an app is launched on it. The folder has to exist already, since ofstream does not create one.
  std::ofstream(orvantis_home / "sessions" / (id + ".json")) << Json{{"id", id}, {"items", items}}.dump();
  std::ofstream(orvantis_home / "conversations.json")
      << Json{{"current", id}, {"conversations", Json::array({Json::array({id, "大对话", 0, 0, 0, 0})})}}.dump();
  return id;
}

// Each test scripts a control plane, starts the real app against it and reads a task's events from
// the app's HTTP stream. The two are separate members so that the app can be ended and launched
// again while the control plane and its script stay.
class Interrupts : public ::testing::Test {
 protected:
  // A looping script goes in as a file on the command line, so it must be written before the
  // control plane starts; any other is posted once that is up. The account and token have to match
  // those that launch() puts in the app's config.
  void start(const Json& script, bool loop = false, const stdfs::path& root = {}) {
    std::vector<std::string> args = {"--account", "me@example.com:password1", "--token", "tok-123"};
    if (loop) {
      std::ofstream(dir / "script.json") << script.dump();
      args.insert(args.end(), {"--loop", "--script", (dir / "script.json").string()});
    }
    cp.emplace(args);
    if (!loop) testing::http(cp->port, "POST", "/_test/script", script.dump());
    launch(root);
  }
  // Replaces the app alone. Given the same `root` again, the new process finds what the earlier
  // one left on disk, which is how a restart is tested.
  void launch(const stdfs::path& root = {}) {
    Json cfg{{"server", cp->url}, {"token", "tok-123"}, {"email", "me@example.com"}};
    app.reset();
    app.emplace(AppOptions{.config_json = cfg.dump(), .root = root});
  }
  std::unique_ptr<EventReader> run(const std::string& prompt) {
    return std::make_unique<EventReader>(app->port, "/local/run", Json{{"prompt", prompt}}.dump(),
                                         std::vector<std::pair<std::string, std::string>>{
                                             {"X-Local-Token", app->token}, {"Content-Type", "application/json"}});
  }
  // Starts a task, waiting while the previous one is still ending (its stream was closed).
  std::unique_ptr<EventReader> run_when_free(const std::string& prompt) {
    std::unique_ptr<EventReader> r;
    eventually([&] {
      // Each try replaces the reader, and with it the refused stream. If the app stays busy past
      // the limit, the last 429 is returned and the caller's status check reports it.
      r = run(prompt);
      return r->status() != 429;
    });
    return r;
  }
  // Returns once the stream has ended, so `events(*run(...))` also serves to wait for a task. The
  // temporary reader lives until the end of that full expression.
  std::vector<Json> events(EventReader& r) {
    std::vector<Json> out;
    for (auto& e : r.rest()) out.push_back(Json::parse(e));
    return out;
  }
  Json conversations() { return Json::parse(app->get("/local/conversations").body)["conversations"]; }
  // Asks for the exit status without waiting; having none yet means the process is alive.
  bool running() { return !app->proc->wait_exit(0ms).has_value(); }

  testing::TempDir dir;
  // Declared before `app` so that it is destroyed after it: the app does not outlive the server it
  // talks to.
  std::optional<TestControlPlane> cp;
  std::optional<App> app;
};

// Stops and closed streams at random moments of tasks on a large conversation: during
// the skills read, the stream, the session save. ORVANTIS_STRESS_ROUNDS raises the
// number of tasks per size (thousands, by hand).
TEST_F(Interrupts, StopsAndClosedStreamsAtAnyMomentNeverEndTheProcess) {
  int rounds = 60;
  // atoi gives 0 for text that is not a number, and max() raises that to 1, so the loop below runs
  // at least once.
  if (auto env = platform::get_env("ORVANTIS_STRESS_ROUNDS")) rounds = std::max(1, std::atoi(env->c_str()));
  std::string piece(2000, 'x');
  Json turn = Json::array({say("开始"), say(piece, 2), say(piece, 2), say(piece, 2), reply_items("开始" + piece + piece + piece),
                           done()});
  for (std::size_t size : {std::size_t(50) * 1024, std::size_t(2) * 1024 * 1024}) {
    SCOPED_TRACE(size);
    testing::TempDir root;
    std::string id = seed_conversation(root.path() / "orvantis", size);
    start(Json::array({turn}), true, root.path());
    // Seeded with the size, so the sequence of pauses is the same on each run, even though where
    // they land in a task depends on the machine.
    std::mt19937 random(static_cast<unsigned>(size));
    for (int i = 0; i < rounds; ++i) {
      auto r = run_when_free("第 " + std::to_string(i) + " 个任务");
      ASSERT_EQ(r->status(), 200) << "round " << i;
      // The moment of the stop or close is the input of this test, not a wait.
      bool stop = i % 2 == 0;
      // A pause of 0 to 40 ms before a stop and 0 to 30 ms before a close. Even rounds stop, odd
      // rounds close.
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % (stop ? 41 : 31)));
      if (stop) {
        app->post("/local/stop", "{}");
        std::vector<Json> rest = events(*r);
        ASSERT_FALSE(rest.empty()) << "round " << i;
        // `done` is accepted as well, since the task may have finished just before the stop
        // reached it.
        EXPECT_TRUE(rest.back()["type"] == "stopped" || rest.back()["type"] == "done") << rest.back().dump();
      } else {
        r->close();
      }
      ASSERT_TRUE(running()) << "round " << i << ": the app ended\n" << app->proc->output();
      // The control plane keeps every request; these are large.
      if (i % 10 == 0) testing::http(cp->port, "DELETE", "/_test/requests");
    }
    // A closed stream does not mean that its task has ended. Waiting for `stopped` to be false
    // makes sure no task is still running when the files are examined.
    ASSERT_TRUE(eventually([&] { return app->post("/local/stop", "{}").body == R"({"ok":true,"stopped":false})"; }));
    ASSERT_TRUE(running()) << app->proc->output();
    auto opened = app->post("/local/conversations/open", Json{{"id", id}}.dump());
    EXPECT_EQ(opened.status, 200) << opened.body;
    // A missing file becomes "", which does not parse, so this fails both for a file that is
    // absent and for one cut off halfway.
    EXPECT_TRUE(parse_json(fs::read_file(app->orvantis_home() / "sessions" / (id + ".json")).value_or("")).has_value());
    for (const Json& c : conversations()) EXPECT_EQ(app->post("/local/conversations/open", Json{{"id", c["id"]}}.dump()).status, 200);
    // `root` belongs to this round and is removed at its end, while `app` belongs to the fixture;
    // the process has to be gone before its folder is.
    app.reset();
    cp.reset();
  }
}

// A first task ended with the process: by a kill, which saves nothing more, and by a
// quit, which ends the task as a stop does and so keeps the reply shown so far.
TEST_F(Interrupts, AFirstTaskEndedWithTheProcessKeepsItsConversation) {
  struct Case {
    const char* name;
    int sig;
    bool keeps_reply;
  } cases[] = {{"kill -9", SIGKILL, false}, {"terminate signal", SIGTERM, true}, {"Ctrl+C", SIGINT, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir kept;  // the app's folders, kept over its restart
    stdfs::path root = kept.path();
    start(Json::array({Json::array({say("想一想"), Json{{"_stall", true}}})}), false, root);
    auto r = run("帮我整理一下周报");
    // Having the first event in hand proves that the task began and showed text before the signal
    // is sent. No `done` follows in the script, so the task is still open at that point.
    std::optional<std::string> first = r->next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(Json::parse(*first)["type"], "text") << *first;
    app->proc->stop(c.sig);
    launch(root);

    Json list = conversations();
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["title"], "帮我整理一下周报");
    std::string id = list[0]["id"];
    auto opened = app->post("/local/conversations/open", Json{{"id", id}}.dump());
    ASSERT_EQ(opened.status, 200) << opened.body;
    Json entries = Json::parse(opened.body)["entries"];
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0], (Json{{"type", "user"}, {"text", "帮我整理一下周报"}}));

    // The fallback "{}" turns a missing file into null items, which the comparison below reports
    // as a mismatch instead of a parse exception.
    Json items = Json::parse(fs::read_file(app->orvantis_home() / "sessions" / (id + ".json")).value_or("{}"))["items"];
    Json want = Json::array({Json{{"role", "user"}, {"content", "帮我整理一下周报"}}});
    // After SIGKILL the session holds the prompt alone. After SIGTERM or SIGINT it also holds the
    // partial reply as an ordinary assistant message, and the log shows that text followed by
    // `stopped`.
    if (c.keeps_reply) {
      want.push_back(reply_items("想一想")["items"][0]);
      std::vector<std::string> shown;
      for (const Json& e : entries)
        if (e["type"] == "text" || e["type"] == "stopped") shown.push_back((e["type"] == "text" ? e["text"] : e["type"]).get<std::string>());
      EXPECT_EQ(shown, (std::vector<std::string>{"想一想", "stopped"}));
    }
    EXPECT_EQ(items, want);
    app.reset();
    cp.reset();
  }
}

TEST_F(Interrupts, AStopKeepsTheReplyShownSoFarInTheSessionAsInTheLog) {
  start(Json::array({Json::array({say("第一句。"), say("第二句。"), Json{{"_stall", true}}}), Json::array({say("好"), done()})}));
  auto r = run("讲个故事");
  std::string shown;
  // Collects text until both sentences are there, without assuming that each arrives as one event.
  // Stopping earlier would leave the expected reply undecided.
  while (shown != "第一句。第二句。") {
    auto e = r->next();
    ASSERT_TRUE(e.has_value()) << shown;
    Json j = Json::parse(*e);
    if (j["type"] == "text") shown += j["text"].get<std::string>();
  }
  app->post("/local/stop", "{}");
  EXPECT_EQ(events(*r).back()["type"], "stopped");

  // The second task is run for the request it causes: its input shows which history the app kept,
  // namely the first prompt, the partial reply and the new prompt.
  events(*run("继续"));
  Json requests = Json::parse(testing::http(cp->port, "GET", "/_test/requests").body);
  std::vector<Json> runs;
  for (auto& q : requests)
    if (q["path"] == "/api/agent/run") runs.push_back(Json::parse(q["body"].get<std::string>()));
  ASSERT_EQ(runs.size(), 2u);
  Json input = runs[1]["input"];
  ASSERT_EQ(input.size(), 3u) << input.dump();
  EXPECT_EQ(input[1], reply_items("第一句。第二句。")["items"][0]);
  EXPECT_EQ(input[2], (Json{{"role", "user"}, {"content", "继续"}}));

  Json entries = Json::parse(app->get("/local/conversations/current").body)["entries"];
  std::vector<std::string> texts;
  for (const Json& e : entries)
    if (e["type"] == "text") texts.push_back(e["text"]);
  // The two text events of the stopped reply come back as a single entry, joined just as they are
  // in the session.
  EXPECT_EQ(texts, (std::vector<std::string>{"第一句。第二句。", "好"}));
}

// A folder on a small file system of its own, unmounted at the end; empty when this
// process may not mount one.
struct SmallDisk {
  explicit SmallDisk(const stdfs::path& at, const char* size) : path(at) {
    stdfs::create_directories(at);
    std::string options = std::string("size=") + size + ",mode=0700";
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    // MNT_DETACH takes the folder out of the tree even while something still has a file open
    // there; a plain unmount would fail as busy.
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  // Fills the disk but for about `room` bytes.
  void leave(std::size_t room) {
    // Writes blocks until one fails, flushing each so that the failure shows at once, then cuts
    // `room` bytes off the end. With 48 * 1024 that gives back twelve blocks of 4096. The filler
    // must have grown larger than `room`, or the unsigned subtraction would wrap.
    std::ofstream out(path / "filler", std::ios::binary);
    std::string block(4096, 'f');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
    out.close();
    stdfs::resize_file(path / "filler", stdfs::file_size(path / "filler") - room);
  }
  void free_up() { stdfs::remove(path / "filler"); }
  stdfs::path path;
  bool mounted = false;
};

TEST_F(Interrupts, AFullDiskNeverTearsTheLogAndTheTaskSaysSoInChinese) {
  testing::TempDir root;
  // Mounted before the app starts, so that its whole home lies on the small disk. Being declared
  // after `root`, it is unmounted before that folder is removed.
  SmallDisk disk(root.path() / "orvantis", "2m");
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a small file system here";
  std::string part(5000, 'y');
  Json long_reply = Json::array({say("开头")});
  std::string all = "开头";
  // Sixty parts of 5000 bytes make 300000, far more than the 48 KiB left free, so the reply cannot
  // fit.
  for (int i = 0; i < 60; ++i) {
    long_reply.push_back(say(part));
    all += part;
  }
  long_reply.push_back(reply_items(all));
  long_reply.push_back(done());
  start(Json::array({Json::array({say("短的回答"), reply_items("短的回答"), done()}), long_reply,
                     Json::array({say("又好了"), reply_items("又好了"), done()})}),
        false, root.path());
  // Runs while there is still room, so the conversation and its log exist before the disk fills
  // up.
  events(*run("先来一个短的"));
  std::string id = Json::parse(app->get("/local/conversations/current").body)["id"];

  disk.leave(48 * 1024);
  std::vector<Json> got = events(*run("写一篇长文"));
  ASSERT_FALSE(got.empty());
  Json last = got.back();
  EXPECT_EQ(last["type"], "error") << last.dump();
  std::string message = last.value("message", "");
  EXPECT_EQ(message.rfind("对话没能保存：磁盘空间不够了", 0), 0u) << message;
  // The message must be the app's own wording, without the English text of a filesystem exception
  // in it.
  EXPECT_EQ(message.find("filesystem"), std::string::npos) << message;

  // True when the log is not empty, each non-empty line parses and the last one ends in a newline.
  // It is checked again after the next task, because an append behind a half-written line would
  // run the two together.
  auto log_lines_parse = [&] {
    std::string log = fs::read_file(app->orvantis_home() / "conversations" / (id + ".jsonl")).value_or("");
    for (const std::string& line : text::split(log, '\n'))
      if (!line.empty() && !parse_json(line)) return false;
    return !log.empty() && log.back() == '\n';
  };
  EXPECT_TRUE(log_lines_parse());

  disk.free_up();
  events(*run("再来"));
  EXPECT_TRUE(log_lines_parse());
  Json entries = Json::parse(app->get("/local/conversations/current").body)["entries"];
  int prompts = 0;
  // Adds 1 for each user entry. The expected 3 includes the prompt whose reply could not be saved.
  for (const Json& e : entries) prompts += e["type"] == "user";
  EXPECT_EQ(prompts, 3);
  // The app has to end here: `disk` and `root` go at the end of this body, before the fixture's
  // own members do.
  app.reset();
}

}  // namespace
}  // namespace orvantis
