// One task from the command line, run as the page runs one: the same runtime on the
// same conversation store, with the page's approval rule, its display log and its
// events; only the one who answers approvals is a terminal instead of a page.
//
// The task runs on an event loop of this thread. Ctrl+C reaches it from the signal
// thread as a stop reaches the page's task: the cancellation goes into whatever the
// task awaits (the control-plane stream, a command, an approval question), every call
// is answered, the conversation saved; then the MCP servers stop and the loop ends.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <cstdio>
#include <fmt/format.h>
#include <iostream>
#include <set>
#include <sstream>

#include "agent/bridge/bridge.h"
#include "agent/config/config.h"
#include "agent/runtime/runtime.h"
#include "agent/tools/tools.h"
#include "cli/args.h"
#include "cli/cli.h"
#include "cli/lines.h"
#include "cli/show.h"
#include "common/error.h"
#include "common/log.h"
#include "common/process.h"
#include "common/random.h"
#include "common/text.h"
#include "platform/platform.h"

namespace orvantis::cli {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

namespace {

[[noreturn]] void leave_at_once() {
  process::kill_all_children();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(EXIT_STOPPED);
}

}  // namespace

Interrupts::Interrupts()
    : thread_([this] {
        int seen = 0;
        while (!done_) {
          int sig = platform::wait_for_signal({SIGINT, SIGTERM}, std::chrono::milliseconds(200));
          if (!sig) continue;
          // Called under the lock, so that once `on_first` has replaced it, it is not
          // running any more and what it refers to may go.
          std::lock_guard g(lock_);
          if (++seen > 1 || !first_) leave_at_once();
          first_();
        }
      }) {}

void Interrupts::on_first(std::function<void()> first) {
  std::lock_guard g(lock_);
  first_ = std::move(first);
}

Interrupts::~Interrupts() {
  done_ = true;
  thread_.join();
}

namespace {

constexpr std::size_t PROMPT_LIMIT = 20000;  // characters, as the page's

const char* const NOT_LOGGED_IN = "还没有登录：先启动 orvantis 完成设置，或者 orvantis login";
const char* const NO_TERMINAL =
    "✗ 没有终端可以确认，这一步没有执行：{}。要让这类操作不经确认就执行，请加 --mode auto（全部自动）"
    "或 --mode smart（改动自动，危险操作仍然拒绝）。";

// A usage error: its message and the hint, exit code 2.
int usage_error(const std::string& message) {
  log::print_err("orvantis：" + message + "\n用 orvantis --help 看用法。");
  return EXIT_USAGE;
}

int failed(const std::string& message) {
  log::print_err("✗ " + message);
  return EXIT_FAILED;
}

struct Task {
  Task(bool json, bool one_screen) : show(json, one_screen) {}

  asio::io_context io;
  Printer show;
  std::string mode;
  bool interactive = false;
  tools::RiskContext where;
  std::set<std::string> granted;
  std::unique_ptr<Lines> lines;
  runtime::Conversations index;
  runtime::Session session;
  runtime::DisplayLog log{""};
  std::optional<fs::FileLock> hold;
  std::shared_ptr<runtime::Runtime> rt;

  // What the page would be shown goes into the display log, so that the page shows
  // this task like its own.
  void record(const Json& e) {
    log.add(e);
    log.flush(false);
  }
  void emit(const Json& e) {
    record(e);
    show.event(e);
  }

  // The conversation to continue, or a new one; held against other programs. Gives an
  // exit code when it cannot be had.
  std::optional<int> pick_conversation(const RunOptions& o);
  asio::awaitable<bool> approve(std::string name, Json args, Json change);
  asio::awaitable<std::string> answer(const Json& request);
  // The end of the task, however it ended: the last event, the log and the session
  // written, the conversation given back. The exit code.
  int finish(std::exception_ptr failure);
};

// The display log of a conversation recorded before logs were kept is made from its
// items, as the page does when it opens one.
runtime::DisplayLog log_for(const runtime::Session& session) {
  Json saved = runtime::DisplayLog::read(session.id);
  if (!saved.empty() || session.items.empty()) return runtime::DisplayLog(session.id, std::move(saved));
  runtime::DisplayLog log(session.id);
  for (const Json& e : runtime::DisplayLog::from_items(session.items)) log.add(e);
  log.flush(true);
  return log;
}

std::optional<int> Task::pick_conversation(const RunOptions& o) {
  index = runtime::Conversations::open();
  std::string id;
  if (o.conversation) {
    id = *o.conversation;
    const runtime::ConversationInfo* info = runtime::valid_conversation_id(id) ? index.find(id) : nullptr;
    if (!info) return usage_error("找不到这个对话：" + id);
    if (info->damaged) return failed("这个对话的文件已损坏，打不开。文件原样留着，没有改动。");
  } else if (!o.new_conversation) {
    const runtime::ConversationInfo* info = index.find(index.current());
    if (info && !info->damaged) id = info->id;
  }
  if (id.empty()) {
    hold = runtime::claim_conversation(session.id);
    log = runtime::DisplayLog(session.id);
    return std::nullopt;
  }
  hold = runtime::claim_conversation(id);
  if (!hold) return failed("这个对话正在助手里运行，等它结束再试，或者加 --new 开一个新对话。");
  try {
    session = runtime::Session::load(id);
  } catch (const runtime::RuntimeError_& e) {
    index.mark_damaged(id);
    return failed("这个对话的文件读不了（" + e.message() + "），文件原样留着，没有改动。");
  }
  // The id inside the file is what the control plane saw; it must also name the file.
  session.id = id;
  log = log_for(session);
  return std::nullopt;
}

asio::awaitable<std::string> Task::answer(const Json& request) {
  if (!lines) lines = std::make_unique<Lines>(io.get_executor());
  bool session_offered = request.value("allow_session", false);
  std::string question = approval_question(request);
  for (;;) {
    show.ask(question);
    Lines::Got got = co_await lines->next(std::chrono::seconds(bridge::APPROVAL_TIMEOUT));
    if (got.end == Lines::End::TIMEOUT) {
      show.note("（等了太久没有回答，按不允许处理）");
      co_return "timeout";
    }
    if (got.end == Lines::End::CLOSED) {
      show.note("（输入已经结束，按不允许处理）");
      co_return "deny";
    }
    std::string a = text::to_lower_ascii(text::trim(got.text));
    if (a == "y" || a == "yes") co_return "allow";
    if (a == "n" || a == "no") co_return "deny";
    if (a == "a" && session_offered) co_return "session";
    question = session_offered ? "请回答 y、n 或 a：" : "请回答 y 或 n：";
  }
}

asio::awaitable<bool> Task::approve(std::string name, Json args, Json change) {
  std::string level = tools::risk_level(name, args, where);
  if (mode == "auto" || level == "safe") co_return true;
  if (mode == "smart" && level == "modify" && granted.count("modify")) co_return true;

  std::string id = random::hex(random::secure_bytes(8));
  Json request = Json::object();
  request["type"] = "approval_request";
  request["approval_id"] = id;
  request["name"] = name;
  request["label"] = runtime::describe_tool(name, args, change);
  request["level"] = level;
  request["allow_session"] = mode == "smart" && level == "modify";
  request["args"] = args;
  if (!change.is_null()) request["change"] = std::move(change);
  emit(request);

  std::string decision = "deny";
  if (interactive) {
    decision = co_await answer(request);
  } else {
    show.note(fmt::format(fmt::runtime(NO_TERMINAL), request["label"].get<std::string>()));
  }
  record(Json{{"type", "approval_answer"}, {"approval_id", id}, {"decision", decision}});
  if (decision == "session") {
    granted.insert(level);
    co_return true;
  }
  co_return decision == "allow";
}

// The last event of a task that did not complete, as the page's stream ends it.
Json final_event(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) return Json{{"type", "stopped"}, {"message", "已停止"}};
    return Json{{"type", "error"}, {"message", e.what()}};
  } catch (...) {
    return Json{{"type", "error"}, {"message", "未知错误"}};
  }
}

int Task::finish(std::exception_ptr failure) {
  int code = EXIT_DONE;
  if (failure) {
    Json last = final_event(failure);
    code = last["type"] == "stopped" ? EXIT_STOPPED : EXIT_FAILED;
    emit(last);
  }
  record(Json{{"type", "end"}});
  std::optional<std::string> problem = log.flush(true);
  try {
    if (!session.saved_as_is()) session.save();
  } catch (const std::exception& e) {
    problem = e.what();
  }
  index.saved(session);
  hold.reset();
  if (problem) {
    if (!failure) emit(Json{{"type", "error"}, {"message", *problem}});
    if (code == EXIT_DONE) code = EXIT_FAILED;
  }
  return code;
}

std::string read_prompt(const RunOptions& o) {
  if (o.prompt.size() == 1 && o.prompt[0] == "-") {
    std::ostringstream all;
    all << std::cin.rdbuf();
    std::string text = all.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  std::string text;
  for (const std::string& word : o.prompt) text += (text.empty() ? "" : " ") + word;
  return text;
}

}  // namespace

int run_task(const RunOptions& o) {
  // Until the task runs, Ctrl+C (while the prompt is typed on standard input, say)
  // simply leaves.
  Interrupts interrupts;
  Json cfg = config::load();
  if (config::text(cfg, "server").empty() || config::text(cfg, "token").empty()) {
    log::print_err(NOT_LOGGED_IN);
    return EXIT_NOT_LOGGED_IN;
  }
  std::string prompt = read_prompt(o);
  if (text::trim(prompt).empty()) return usage_error("任务内容是空的");
  if (text::char_count(prompt) > PROMPT_LIMIT) return usage_error(fmt::format("任务内容太长（最多 {} 字）", PROMPT_LIMIT));

  stdfs::path workspace;
  if (o.workspace) {
    workspace = bridge::_expand(*o.workspace);
    std::error_code ec;
    if (!stdfs::is_directory(workspace, ec)) return usage_error("没有这个目录：" + *o.workspace);
  }

  bool stdin_prompt = o.prompt.size() == 1 && o.prompt[0] == "-";
  Task task(o.json, platform::is_terminal(1) && platform::is_terminal(2));
  try {
    if (!o.workspace) workspace = bridge::_resolve_workspace(cfg);
    std::string mode = o.mode.value_or(config::text(cfg, "approval_mode"));
    task.mode = bridge::find_mode(mode) ? mode : "always";
    task.interactive = !stdin_prompt && platform::is_terminal(0);
    // Without a terminal nobody can allow a kind of change for the task; asking for
    // "smart" on the command line allows it from the start.
    if (!task.interactive && o.mode == "smart") task.granted.insert("modify");
    if (std::optional<int> code = task.pick_conversation(o)) return *code;

    std::string permissions = config::text(cfg, "permissions");
    runtime::RuntimeOptions opts;
    opts.workspace = workspace;
    opts.permissions = permissions;
    task.where.workspace = workspace;
    task.where.confined = permissions != "full";
    opts.model = config::text(cfg, "model");
    opts.max_turns = o.max_turns.value_or(config::whole(cfg, "max_turns", 40));
    opts.command_timeout = static_cast<int>(config::whole(cfg, "command_timeout", 300));
    config::Sandbox sandbox = config::sandbox(cfg);
    opts.sandbox = tools::SandboxSettings{sandbox.on, sandbox.write_paths, sandbox.network};
    task.rt = std::make_shared<runtime::Runtime>(opts);
  } catch (const std::exception& e) {
    return failed(describe(e));
  }

  Task* t = &task;
  t->rt->on_event = [t](const Json& event) {
    if (event.value("type", "") != "tool") return t->emit(event);
    Json e = event;
    std::string name = e.contains("name") && e["name"].is_string() ? e["name"].get<std::string>() : "";
    Json args = e.contains("args") && e["args"].is_object() ? e["args"] : Json::object();
    e["label"] = runtime::describe_tool(name, args);
    e["level"] = tools::risk_level(name, args, t->where);
    t->emit(e);
  };
  t->rt->approver = [t](std::string name, Json args, Json change) -> asio::awaitable<bool> {
    co_return co_await t->approve(std::move(name), std::move(args), std::move(change));
  };

  task.index.started(task.session, prompt);
  task.record(Json{{"type", "user"}, {"text", prompt}});

  int code = EXIT_FAILED;
  bool ended = false;
  asio::cancellation_signal stop;
  auto run = [](Task* t, std::string prompt) -> asio::awaitable<void> { co_await t->rt->run(std::move(prompt), t->session); };
  auto close = [](Task* t) -> asio::awaitable<void> { co_await t->rt->close(); };
  asio::co_spawn(task.io, run(t, prompt),
                 asio::bind_cancellation_slot(stop.slot(), [t, &code, &ended, close](std::exception_ptr e) {
                   ended = true;
                   code = t->finish(e);
                   asio::co_spawn(t->io, close(t), [t](std::exception_ptr) { t->io.stop(); });
                 }));
  interrupts.on_first([t, &ended, &stop] {
    asio::post(t->io, [t, &ended, &stop] {
      if (ended) return;
      t->show.note("正在停止…（再按一次 Ctrl+C 立即退出）");
      stop.emit(asio::cancellation_type::terminal);
    });
  });
  task.io.run();
  interrupts.on_first(nullptr);
  return code;
}

}  // namespace orvantis::cli
