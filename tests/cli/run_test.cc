// `orvantis run` end to end: the real program against the test control plane, on a
// pseudo-terminal where approvals are answered, without one, stopped with Ctrl+C, and
// beside a running app on the same home folder. Linux only (pseudo-terminals and
// /proc); elsewhere the cases are skipped.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/fs.h"
#include "common/json.h"
#include "common/text.h"
#include "support.h"

#if defined(__linux__)
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace orvantis {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TestControlPlane;

Json call(const std::string& name, Json args, const std::string& id) {
  return Json{{"type", "tool_call"}, {"name", name}, {"arguments", std::move(args)}, {"call_id", id}};
}
Json say(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }
Json done(int spent) { return Json{{"type", "done"}, {"credits_spent", spent}, {"credits_left", "$balance"}}; }

// Polls every 20 ms and tests the condition once more after the deadline, so a change during the
// last sleep still counts and a zero limit still gets one check.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// Moves on by one byte after each hit, so overlapping matches count: "aa" is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

#if defined(__linux__)

using testing::process_alive;

// The program started with the home folders of a test: standard input from `input`
// (nothing: /dev/null), its two outputs into files; or on a new pseudo-terminal.
class Program {
 public:
  // user is passed on as HOME and orvantis as ORVANTIS_HOME. The input and output files go in
  // user's parent folder, which keeps them out of both homes.
  struct Home {
    std::filesystem::path user, orvantis;
  };

  Program(const Home& home, std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
      bool terminal = false)
      : dir_(home.user.parent_path()) {
    // Numbers the programs across the whole test process, so several started in one folder keep
    // separate run1, run2 files.
    static int serial = 0;
    std::string tag = std::to_string(++serial);
    out_ = dir_ / ("run" + tag + ".out");
    err_ = dir_ / ("run" + tag + ".err");
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      // rfind with position 0 returns 0 only when the text begins with the prefix, so this keeps
      // the variables that begin with none of the three. HOME=/x is dropped, and the values pushed
      // below take the place of what was dropped.
      if (kv.rfind("HOME=", 0) && kv.rfind("ORVANTIS_", 0) && kv.rfind("SHELL=", 0)) vars.push_back(kv);
    }
    vars.push_back("HOME=" + home.user.string());
    vars.push_back("ORVANTIS_HOME=" + home.orvantis.string());
    vars.push_back("SHELL=/bin/sh");
    args.insert(args.begin(), testing::bin_dir() + "/orvantis");
    std::string in_file = (dir_ / ("run" + tag + ".in")).string();
    // The temporary stream closes at the end of this statement, so the input is on disk before the
    // child opens it.
    if (input) std::ofstream(in_file) << *input;

    // forkpty makes the new terminal the child's standard input, output and error and its
    // controlling terminal, and leaves the other end in master_. With plain fork master_ stays -1,
    // which the other methods read as "no terminal".
    pid_ = terminal ? ::forkpty(&master_, nullptr, nullptr, nullptr) : ::fork();
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      // A blocked signal mask survives execve, so it is cleared here; otherwise a SIGINT blocked
      // in the test process would stay blocked in the program.
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (!terminal) {
        int in = ::open(input ? in_file.c_str() : "/dev/null", O_RDONLY);
        int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
      }
      std::vector<char*> argv, envp;
      // The pointers lead into args and vars, which must not change before execve; both lists end
      // with a null pointer as execve requires.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& v : vars) envp.push_back(v.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Program() {
    // An empty code_ means the child has not been reaped, so its pid still belongs to it. After a
    // successful wait the number may be reused, and nothing is killed.
    if (!code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  int pid() const { return pid_; }
  // The exit code, waiting up to `limit`; -1 when it did not end in time.
  int wait(std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!code_) {
      // Keeps emptying the terminal while waiting: a program that fills its buffer would block on
      // writing and never exit.
      if (master_ >= 0) read_terminal(10ms);
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // A death by signal is reported the way a shell does, 128 plus the number: SIGKILL (9)
        // gives 137. An exit code of 130 and a death by SIGINT (2) therefore look the same to the
        // tests.
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      // code_ stays empty on a timeout, so wait can be called again, and the destructor still
      // kills and reaps the program.
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      // With a terminal the poll in read_terminal does the pacing instead.
      if (master_ < 0) std::this_thread::sleep_for(10ms);
    }
    if (master_ >= 0) read_terminal(0ms);
    return *code_;
  }
  // Both files are read afresh on each call, so a failure message can show what a program still
  // running has written so far.
  std::string out() const { return fs::read_file(out_).value_or(""); }
  std::string err() const { return fs::read_file(err_).value_or(""); }

  // The terminal: everything shown on it so far, and typing on it.
  const std::string& screen() const { return screen_; }
  // The condition sees all the text since the start, not just the new part, so callers waiting for
  // a repeated prompt have to count it.
  bool wait_screen(const std::function<bool(const std::string&)>& cond, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond(screen_)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // code_ is set only by wait, so this early end applies to a program already reaped;
      // otherwise the loop goes on to the deadline.
      if (!read_terminal(100ms) && code_) return cond(screen_);
    }
    return true;
  }
  // A failed assertion here returns from type alone; the calling test records the failure and goes
  // on.
  void type(const std::string& text) { ASSERT_EQ(::write(master_, text.data(), text.size()), (ssize_t)text.size()); }

 private:
  // False covers a timeout, an error and a closed terminal alike. One call takes at most 4096
  // bytes, kept raw, with any echo and control sequences.
  bool read_terminal(std::chrono::milliseconds limit) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    screen_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  std::filesystem::path dir_, out_, err_;
  pid_t pid_ = -1;
  int master_ = -1;
  // Empty until wait has reaped the child; afterwards wait returns the stored value again.
  std::optional<int> code_;
  std::string screen_;
};

class CommandLine : public ::testing::Test {
 protected:
  // Only the user's home is made. The orvantis folder is left out so that a test can check that a
  // program did not create it.
  void SetUp() override { std::filesystem::create_directories(home.user); }

  // Logged in to a fresh test control plane that will serve `turns`.
  void log_in(const Json& turns, const std::string& extra = "{}") {
    cp.emplace(std::vector<std::string>{"--account", "me@example.com:password1", "--token", "tok-1"});
    // The extra settings come first, so server, token and email below replace any given there.
    Json cfg = Json::parse(extra);
    cfg["server"] = cp->url;
    cfg["token"] = "tok-1";
    cfg["email"] = "me@example.com";
    std::filesystem::create_directories(home.orvantis);
    std::ofstream(home.orvantis / "config.json") << dump_file(cfg);
    testing::http(cp->port, "POST", "/_test/script", turns.dump());
  }
  std::vector<Json> run_requests() {
    std::vector<Json> out;
    // Each recorded body is itself a string of JSON, hence the second parse. The order is that of
    // the requests, which the tests index by position.
    for (auto& r : Json::parse(testing::http(cp->port, "GET", "/_test/requests").body))
      if (r["path"] == "/api/agent/run") out.push_back(Json::parse(r["body"].get<std::string>()));
    return out;
  }
  std::filesystem::path workspace() const { return home.user / "Documents/Orvantis"; }

  // root is declared first because home is built from it; destruction runs the other way, so the
  // control plane ends before the folder goes.
  TempDir root;
  Program::Home home{root / "home", root / "orvantis"};
  std::optional<TestControlPlane> cp;
};

TEST_F(CommandLine, HelpVersionUsageErrorsAndNoLoginEndAtOnceAndMakeNoFolders) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {"help", {"--help"}, 0, "orvantis run", ""},
      {"version", {"--version"}, 0, "orvantis 0.1.0", ""},
      {"unknown option", {"--frobnicate"}, 2, "", "--frobnicate"},
      {"not logged in", {"run", "你好"}, 3, "", "还没有登录：先启动 orvantis 完成设置，或者 orvantis login"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program r(home, c.args);
    EXPECT_EQ(r.wait(), c.code) << r.err();
    // An empty expected text matches any output, since find("") returns 0; the help row therefore
    // does not require an empty error output.
    EXPECT_NE(r.out().find(c.out), std::string::npos) << r.out();
    EXPECT_NE(r.err().find(c.err), std::string::npos) << r.err();
  }
  EXPECT_FALSE(std::filesystem::exists(home.orvantis));
  EXPECT_TRUE(std::filesystem::is_empty(home.user));
}

TEST_F(CommandLine, LoginStoresTheAccountThatTheNextTaskUses) {
  log_in(Json::array({Json::array({say("登录后的")})}));
  // log_in is used here for its control plane and script; without the config file the account must
  // come from the login command.
  std::filesystem::remove(home.orvantis / "config.json");
  Program wrong(home, {"login"}, cp->url + "\nme@example.com\nnot-the-password\n");
  EXPECT_EQ(wrong.wait(), 1);
  EXPECT_NE(wrong.err().find("邮箱或密码"), std::string::npos) << wrong.err();
  EXPECT_FALSE(std::filesystem::exists(home.orvantis / "config.json")) << "a failed login stores nothing";

  // The server is typed with a trailing slash, and the stored address is expected without it.
  Program login(home, {"login"}, cp->url + "/\nme@example.com\npassword1\n");
  EXPECT_EQ(login.wait(), 0) << login.err();
  Json cfg = Json::parse(fs::read_file(home.orvantis / "config.json").value_or("{}"));
  EXPECT_EQ(cfg["server"], cp->url);
  EXPECT_EQ(cfg["email"], "me@example.com");
  EXPECT_FALSE(cfg.value("token", "").empty());
  Program task(home, {"run", "你好"});
  EXPECT_EQ(task.wait(), 0) << task.err();
  EXPECT_EQ(task.out(), "登录后的");
}

TEST_F(CommandLine, ApprovalsOnATerminalTakeYesNoAndAllForTheTask) {
  auto write = [](const std::string& path, const std::string& id) {
    return Json::array({call("write_file", Json{{"path", path}, {"content", "hello " + path + "\n"}}, id)});
  };
  Json first = write("a.txt", "w1");
  // Puts text before the first call in the same turn, so the screen must show both the words and
  // the approval.
  first.insert(first.begin(), say("先写文件"));
  log_in(Json::array({first, write("b.txt", "w2"), write("c.txt", "w3"), write("d.txt", "w4"),
                      Json::array({say("都写好了"), done(2)})}),
         R"({"approval_mode": "smart"})");
  Program r(home, {"run", "写四个文件"}, std::nullopt, true);
  // The screen only grows, so the nth question is awaited as at least n occurrences; waiting for
  // one would succeed at once on the old question.
  auto asked = [](std::size_t n) { return [n](const std::string& s) { return count(s, "允许吗？") >= n; }; };
  ASSERT_TRUE(r.wait_screen(asked(1))) << r.screen();
  EXPECT_NE(r.screen().find("+hello a.txt"), std::string::npos) << "the diff is shown: " << r.screen();
  EXPECT_NE(r.screen().find("先写文件"), std::string::npos);
  r.type("y\n");
  ASSERT_TRUE(r.wait_screen(asked(2))) << r.screen();
  r.type("n\n");
  ASSERT_TRUE(r.wait_screen(asked(3))) << r.screen();
  r.type("a\n");
  EXPECT_EQ(r.wait(), 0) << r.screen();
  // Four writes but three questions: y lets a.txt through, n refuses b.txt, and a allows c.txt and
  // also covers d.txt.
  EXPECT_EQ(count(r.screen(), "允许吗？"), 3u) << "after a, the task's next change is not asked: " << r.screen();
  EXPECT_NE(r.screen().find("都写好了"), std::string::npos);
  EXPECT_NE(r.screen().find("写入文件"), std::string::npos);
  EXPECT_EQ(fs::read_file(workspace() / "a.txt"), "hello a.txt\n");
  EXPECT_FALSE(std::filesystem::exists(workspace() / "b.txt"));
  EXPECT_TRUE(std::filesystem::exists(workspace() / "c.txt"));
  EXPECT_TRUE(std::filesystem::exists(workspace() / "d.txt"));
}

TEST_F(CommandLine, WithoutATerminalAskedCallsAreRefusedAndAutoModeRunsThemWithJsonEvents) {
  Json write = call("write_file", Json{{"path", "a.txt"}, {"content", "1\n"}}, "w1");
  // Both programs draw on one script: the refused run uses the first two turns, the auto run the
  // last two.
  log_in(Json::array({Json::array({write}), Json::array({say("没写成")}), Json::array({write}),
                      Json::array({say("写好了"), done(1)})}));
  Program refused(home, {"run", "写"});
  // A refused call does not fail the task: the model is told, answers in the next turn, and the
  // program exits with 0.
  EXPECT_EQ(refused.wait(), 0) << refused.err();
  EXPECT_NE(refused.err().find("--mode auto"), std::string::npos) << refused.err();
  EXPECT_EQ(refused.out(), "没写成");
  EXPECT_FALSE(std::filesystem::exists(workspace() / "a.txt"));

  Program r(home, {"run", "--mode", "auto", "--json", "再写"});
  EXPECT_EQ(r.wait(), 0) << r.err();
  EXPECT_EQ(fs::read_file(workspace() / "a.txt"), "1\n");
  std::vector<std::string> types;
  for (const std::string& line : text::split(r.out(), '\n')) {
    // The output ends with a line break, so the split can leave an empty last piece; every other
    // line must be a JSON object.
    if (line.empty()) continue;
    std::optional<Json> e = parse_json(line);
    ASSERT_TRUE(e && e->is_object()) << line;
    types.push_back((*e)["type"]);
    if ((*e)["type"] == "tool") {
      // The content "1\n" counts as two characters, the line break included.
      EXPECT_EQ((*e)["label"], "写入 a.txt（2 字符）");
      EXPECT_EQ((*e)["level"], "modify");
    }
    if ((*e)["type"] == "tool_result") {
      EXPECT_EQ((*e)["change"]["kind"], "create");
    }
  }
  for (const char* want : {"tool", "tool_result", "checkpoint", "text", "done"})
    EXPECT_NE(std::find(types.begin(), types.end(), want), types.end()) << want << " in " << r.out();
  EXPECT_EQ(std::find(types.begin(), types.end(), "approval_request"), types.end());
}

TEST_F(CommandLine, CtrlCDuringACommandKillsItExitsWith130AndTheNextRequestAnswersTheCall) {
  // The output_items event carries the model's own function_call item, which must return in the
  // next request's input beside its output.
  Json items = Json{{"type", "output_items"},
                    {"items", Json::array({Json{{"type", "function_call"}, {"call_id", "c1"}, {"name", "run_command"}}})}};
  log_in(Json::array({Json::array({items, call("run_command", Json{{"cmd", "sleep 93.25; echo never"}}, "c1")}),
                      Json::array({say("好")})}));
  Program r(home, {"run", "--mode", "auto", "睡一会"});
  // The signal must arrive while the command runs, so the test first waits for the process. The
  // unusual sleep length keeps it from matching other processes.
  ASSERT_TRUE(eventually([] { return process_alive("sleep 93.25"); })) << r.err();
  ::kill(r.pid(), SIGINT);
  EXPECT_EQ(r.wait(), 130) << r.err();
  EXPECT_TRUE(eventually([] { return !process_alive("sleep 93.25"); }));

  Program next(home, {"run", "继续"});
  EXPECT_EQ(next.wait(), 0) << next.err();
  auto requests = run_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["session_id"], requests[0]["session_id"]);
  Json input = requests[1]["input"];
  // The four items are the first prompt, the function_call, the output supplied for the stopped
  // call, and the new prompt.
  ASSERT_EQ(input.size(), 4u) << input.dump();
  EXPECT_EQ(input[2], (Json{{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "用户停止了任务，这一步没有执行。"}}));
  EXPECT_EQ(input[3], (Json{{"role", "user"}, {"content", "继续"}}));
}

TEST_F(CommandLine, TasksContinueTheCurrentConversationOrTheOneNamedOrANewOne) {
  log_in(Json::array({Json::array({say("一")}), Json::array({say("二")}), Json::array({say("三")}),
                      Json::array({say("四")})}));
  auto run = [&](std::vector<std::string> args) {
    Program r(home, std::move(args));
    EXPECT_EQ(r.wait(), 0) << r.err();
  };
  run({"run", "--new", "第一"});
  run({"run", "第二"});
  run({"run", "--new", "第三"});
  Program unknown(home, {"run", "--conversation", "nosuch", "x"});
  EXPECT_EQ(unknown.wait(), 2);
  auto requests = run_requests();
  // The unknown conversation ended with 2 before any request, so there are three and the fourth
  // scripted turn is left for the named run.
  ASSERT_EQ(requests.size(), 3u);
  std::string first = requests[0]["session_id"];
  run({"run", "--conversation", first, "第四"});

  requests = run_requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1]["session_id"], first);
  EXPECT_NE(requests[2]["session_id"], first);
  EXPECT_EQ(requests[3]["session_id"], first);
  std::vector<std::string> prompts;
  for (const Json& item : requests[3]["input"])
    if (item.value("role", "") == "user") prompts.push_back(item["content"]);
  // "第三" is absent because it began a conversation of its own, though that one was the latest when
  // the first was named.
  EXPECT_EQ(prompts, (std::vector<std::string>{"第一", "第二", "第四"}));
}

TEST_F(CommandLine, RunsBesideTheAppOnTheSameHomeWithoutLosingEitherOnesTurns) {
  cp.emplace(std::vector<std::string>{"--account", "me@example.com:password1", "--token", "tok-1"});
  Json cfg{{"server", cp->url}, {"token", "tok-1"}, {"email", "me@example.com"}};
  // The app gets the same root as the command line's home folders, so both work on the same stored
  // conversations.
  testing::App app(testing::AppOptions{.config_json = cfg.dump(), .root = root.path()});
  testing::http(cp->port, "POST", "/_test/script",
                Json::array({Json::array({call("write_file", Json{{"path", "a.txt"}, {"content", "1"}}, "w1")}),
                             Json::array({say("命令行")}), Json::array({say("好")}), Json::array({say("接着")}),
                             Json::array({say("完")}),
                             Json::array({call("run_command", Json{{"cmd", "sleep 91.75"}}, "c1")})})
                    .dump());
  auto app_run = [&](const std::string& prompt) {
    return std::make_unique<testing::EventReader>(
        app.port, "/local/run", Json{{"prompt", prompt}}.dump(),
        std::vector<std::pair<std::string, std::string>>{{"X-Local-Token", app.token},
                                                         {"Content-Type", "application/json"}});
  };
  // The app's task waits for its approval: its conversation is held.
  auto task = app_run("写");
  Json ask;
  // Stops at the approval and leaves the stream open, so the app's task is still waiting when the
  // command line tries the same conversation.
  while (auto e = task->next())
    if ((ask = Json::parse(*e))["type"] == "approval_request") break;
  ASSERT_EQ(ask["type"], "approval_request");
  std::string app_conversation = run_requests()[0]["session_id"];

  Program busy(home, {"run", "--conversation", app_conversation, "插一句"});
  EXPECT_EQ(busy.wait(), 1);
  EXPECT_NE(busy.err().find("正在助手里运行"), std::string::npos) << busy.err();
  Program beside(home, {"run", "--new", "另起一个"});
  EXPECT_EQ(beside.wait(), 0) << beside.err();
  EXPECT_EQ(beside.out(), "命令行");

  app.post("/local/approve", Json{{"approval_id", ask["approval_id"]}, {"decision", "deny"}}.dump());
  // Reads to the end of the app's task, so that the conversation is free before the command line
  // continues it.
  task->rest();
  Program after(home, {"run", "--conversation", app_conversation, "命令行接着"});
  EXPECT_EQ(after.wait(), 0) << after.err();
  app_run("页面再来")->rest();

  auto requests = run_requests();
  // In order: the app's write, the --new run, the app after the denial, the command line's turn,
  // the page's turn. The busy program sent none, so index 1 is the --new run and index 4 the
  // page's.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[4]["session_id"], app_conversation);
  std::vector<std::string> prompts;
  for (const Json& item : requests[4]["input"])
    if (item.value("role", "") == "user") prompts.push_back(item["content"]);
  EXPECT_EQ(prompts, (std::vector<std::string>{"写", "命令行接着", "页面再来"}))
      << "the app took in the command line's turn before its own";
  std::string listed = app.get("/local/conversations").body;
  EXPECT_NE(listed.find(requests[1]["session_id"].get<std::string>()), std::string::npos)
      << "the app lists the conversation the command line began: " << listed;
  // The app's token must still be in the shared config after the command line has run beside it.
  EXPECT_EQ(parse_json(fs::read_file(app.orvantis_home() / "config.json").value_or(""))->value("bridge_token", ""),
            app.token);

  // And the other way round: while the command line works on the conversation, the
  // page's next prompt on it is refused rather than run over it.
  Program working(home, {"run", "--mode", "auto", "--conversation", app_conversation, "睡一会"});
  // Once the command is running the command line surely holds the conversation, so the page's
  // prompt cannot get in first.
  ASSERT_TRUE(eventually([] { return process_alive("sleep 91.75"); })) << working.err();
  testing::HttpReply refused = app.post("/local/run", Json{{"prompt", "页面插一句"}}.dump());
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_NE(refused.body.find("命令行"), std::string::npos) << refused.body;
  ::kill(working.pid(), SIGINT);
  EXPECT_EQ(working.wait(), 130) << working.err();
}

#else

// Keeps the suite's name in the results on other systems, as a skip with its reason.
TEST(CommandLine, NeedsPseudoTerminals) { GTEST_SKIP() << "pseudo-terminals and /proc: Linux only"; }

#endif

}  // namespace
}  // namespace orvantis
