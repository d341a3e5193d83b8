// The turn loop. Each turn sends the whole conversation, the tool declarations and the
// system prompt, passes text and tool events on as they arrive, and only after the
// turn's stream has ended runs the collected calls one after another. An error event
// from the control plane is passed on at once but fails the task only once the stream
// has ended, and no call of that turn runs.
#include "agent/runtime/runtime.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <optional>
#include <utility>

#include "agent/api/api.h"
#include "agent/checkpoints/checkpoints.h"
#include "agent/config/config.h"
#include "agent/skills/skills.h"
#include "common/fs.h"
#include "common/io.h"

namespace orvantis::runtime {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

stdfs::path absolute_workspace(const std::optional<stdfs::path>& given) {
  std::error_code ec;
  stdfs::path p = given ? stdfs::absolute(*given, ec) : stdfs::current_path();
  stdfs::path resolved = stdfs::weakly_canonical(p, ec);
  return ec ? p : resolved;
}

std::string member_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  return as_text(*it);
}

// A call's arguments as an object: absent, null or empty give {}; a text holding a JSON
// object is read as that object; anything else gives {}.
Json call_arguments(const Json& call) {
  auto it = call.find("arguments");
  if (it == call.end()) return Json::object();
  if (it->is_object()) return *it;
  if (it->is_string()) {
    auto parsed = parse_json(it->get<std::string>());
    if (parsed && parsed->is_object()) return *parsed;
  }
  return Json::object();
}

}  // namespace

Runtime::Runtime(RuntimeOptions opts)
    : cfg_(config::load()),
      workspace_(absolute_workspace(opts.workspace)),
      permissions_(opts.permissions),
      model_(opts.model),
      max_turns_(opts.max_turns),
      local_(workspace_, opts.permissions, opts.command_timeout, opts.sandbox),
      processes_(std::move(opts.processes)) {
  if (config::text(cfg_, "server").empty() || config::text(cfg_, "token").empty())
    throw RuntimeError_("还没有登录，先在界面里填一下服务器地址和账号");
  mcp_ = std::make_unique<mcp::MCPManager>(config::load_mcp()["servers"], opts.mcp_limits);
}

Runtime::~Runtime() = default;

void Runtime::emit(const Json& event) {
  if (on_event) on_event(event);
}

asio::awaitable<void> Runtime::setup() {
  set_up_ = true;
  // A long MCP call's progress goes to its tool card.
  mcp_->on_progress = [this](const std::string& name, const Json& p) {
    Json ev = {{"type", "tool_progress"}, {"name", name}, {"call_id", running_call_}};
    for (const char* key : {"progress", "total", "message"})
      if (p.contains(key)) ev[key] = p[key];
    emit(ev);
  };
  // The skills folder is read once per task, not per turn, and off the loop: a library
  // of a thousand skills takes tens of milliseconds to read, which no other request
  // should wait for.
  auto read_skills = [dir = config::skills_dir()] { return skills::offer(dir); };
  skills::Offer offer = co_await io::run_blocking(std::move(read_skills));
  skill_index_ = std::move(offer.index);
  skill_declarations_ = std::move(offer.declarations);
  // A server can take up to its start limit; the page says which one it waits for and
  // for how long, once a second, and clears the notice when all are up.
  std::string current;
  auto since = std::chrono::steady_clock::now();
  auto notice = [&] {
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since);
    emit(Json{{"type", "progress"},
              {"message", fmt::format("正在启动 MCP 服务「{}」…（已等 {} 秒）", current, waited.count())}});
  };
  auto starting = [&](const std::string& name) {
    current = name;
    since = std::chrono::steady_clock::now();
    notice();
  };
  auto ticker = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
      t.expires_after(std::chrono::seconds(1));
      co_await t.async_wait(asio::use_awaitable);
      notice();
    }
  };
  if (!mcp_->servers().empty()) {
    try {
      co_await (mcp_->start(starting) || ticker());
    } catch (const asio::multiple_exceptions& many) {
      // Both branches failed, which only cancellation does; pass it on as itself.
      std::rethrow_exception(many.first_exception());
    }
    emit(Json{{"type", "progress"}, {"message", ""}});
  }
  for (const auto& [name, message] : mcp_->failures())
    emit(Json{{"type", "warn"}, {"message", fmt::format("MCP「{}」未启动：{}", name, message)}});
}

asio::awaitable<void> Runtime::close() { co_await mcp_->stop(); }

Json Runtime::declarations() const {
  Json all = local_.declarations();
  if (processes_)
    for (const Json& d : tools::process_declarations()) all.push_back(d);
  for (const Json& d : skill_declarations_) all.push_back(d);
  for (const Json& d : mcp_->declarations()) all.push_back(d);
  return all;
}

std::string Runtime::system_prompt() const {
  std::string prompt = "工作目录：" + fs::utf8(workspace_) + "\n";
  prompt += permissions_ == "full" ? "权限模式：完全访问（可操作任意路径）" : "权限模式：受限（只能操作工作目录内的文件）";
  if (std::string line = local_.sandbox_prompt_line(); !line.empty()) prompt += "\n" + line;
  std::vector<std::string> started;
  for (const auto& server : mcp_->servers())
    if (!mcp_->failure(server->name())) started.push_back(server->name());
  if (!started.empty()) prompt += "\n可用 MCP 服务：" + fmt::format("{}", fmt::join(started, ", "));
  if (!skill_index_.empty()) prompt += "\n" + skill_index_;
  if (processes_)
    if (std::string running = processes_->prompt_lines(); !running.empty()) prompt += "\n" + running;
  return prompt;
}

asio::awaitable<std::string> Runtime::_dispatch(std::string name, Json args, std::string call_id) {
  applied_change_ = nullptr;
  // Asks the approver where needed: the refusal's text, or nothing when the call may run.
  auto ask = [&](Json change) -> asio::awaitable<std::optional<std::string>> {
    if (!approver || !needs_approval(name)) co_return std::nullopt;
    bool allowed = false;
    try {
      allowed = co_await approver(name, args, std::move(change));
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      co_return std::string("审批流程出错，已按拒绝处理：") + e.what();
    }
    if (!allowed) co_return "用户拒绝了这一步。换个更稳妥的做法，或者停下来问他。";
    co_return std::nullopt;
  };
  if (tools::changes_files(name)) {
    // A copy, so that a stopped task that no longer waits for it leaves it nothing dangling.
    auto prepare = [tools = local_, name, args] { return tools.prepare_change(name, args); };
    tools::FileChange change = co_await io::run_blocking(std::move(prepare));
    // A call that cannot be done is still asked about, as every call of its kind is;
    // its card then shows no change, and its result says why nothing was done.
    if (auto refused = co_await ask(change.view)) co_return *refused;
    if (change.failure) co_return *change.failure;
    tools::LocalTools::Applied done = local_.apply_change(change);
    if (done.applied) applied_change_ = std::move(change.view);
    co_return done.output;
  }
  if (auto refused = co_await ask(nullptr)) co_return *refused;
  if (mcp_->handles(name)) co_return co_await mcp_->dispatch(std::move(name), std::move(args));
  if (name == "read_skill") {
    try {
      co_return skills::read(member_text(args, "name"));
    } catch (const skills::SkillError& e) {
      co_return e.message();
    }
  }
  if (name != "run_command") co_return co_await local_.dispatch(std::move(name), std::move(args), {}, processes_.get());

  auto ex = co_await asio::this_coro::executor;
  tools::LiveOutput live(ex, [this, call_id](Json parts, std::uint64_t skipped) {
    Json ev{{"type", "tool_output"}, {"call_id", call_id}, {"parts", std::move(parts)}};
    if (skipped) ev["skipped"] = skipped;
    emit(ev);
  });
  std::string output = co_await local_.dispatch(std::move(name), std::move(args), live.sink());
  live.finish();
  Json end{{"type", "tool_output"}, {"call_id", call_id}, {"done", true}};
  end.update(live.summary());
  emit(end);
  co_return output;
}

asio::awaitable<void> Runtime::run(std::string prompt, Session& session) {
  // A task that ended in a way this runtime did not see (an earlier process) may have
  // left calls open; they are answered before the conversation goes out again.
  session.answer_open_calls(NOT_RUN_INTERRUPTED);
  unsaved_text_.clear();
  std::shared_ptr<checkpoints::TaskRecorder> recorder;
  struct Forget {
    Runtime& rt;
    ~Forget() { rt.recorder_.reset(); }
  } forget{*this};
  // Background programs that start or end while the task runs are told in its stream.
  struct Hear {
    tools::Processes* p;
    int id;
    ~Hear() {
      if (p) p->unlisten(id);
    }
  } hear{processes_.get(), processes_ ? processes_->listen([this](const Json& e) { emit(e); }) : 0};
  try {
    session.items.push_back(Json{{"role", "user"}, {"content", prompt}});
    // A new conversation is on disk from its first prompt on, so that a process ended
    // in the middle of the task (killed, or quit) still lists it at the next start.
    if (!session.on_disk()) co_await session.save_off_loop();
    recorder = std::make_shared<checkpoints::TaskRecorder>(workspace_, session.id, [this](const Json& e) { emit(e); });
    co_await recorder->begin(prompt);
    recorder_ = recorder;
    if (!set_up_) co_await setup();
    co_await run_turns(session);
  } catch (const std::exception& e) {
    // Not handled here, only completed: the reply text the page was shown stays in the
    // conversation, the calls this stop or failure kept from running get their outputs,
    // and the stop or failure passes on unchanged.
    keep_shown_text(session);
    // The task's last checkpoint is still taken, off the loop and without events.
    session.answer_open_calls(is_cancellation(e) ? NOT_RUN_STOPPED : not_run_failed(e.what()));
    if (recorder) asio::post(io::worker_pool(), [recorder] { checkpoints::TaskRecorder::finish_quietly(recorder); });
    throw;
  }
}

void Runtime::keep_shown_text(Session& session) {
  if (unsaved_text_.empty()) return;
  session.items.push_back(Json{{"type", "message"},
                               {"role", "assistant"},
                               {"content", Json::array({Json{{"type", "output_text"}, {"text", unsaved_text_}}})}});
  unsaved_text_.clear();
}

asio::awaitable<void> Runtime::run_turns(Session& session) {
  long long spent = 0;
  Json left;  // null: no figure seen yet
  bool saw_left = false;
  bool finished = false;
  std::string server = config::text(cfg_, "server");
  std::string token = config::text(cfg_, "token");

  for (long long turn = 1; turn <= max_turns_; ++turn) {
    std::vector<Json> calls;
    std::optional<std::string> failure;
    unsaved_text_.clear();
    co_await mcp_->refresh();  // servers that changed their tools offer the new list
    try {
      api::RunRequest req;
      req.session_id = session.id;
      req.items = session.items;
      req.tools = declarations();
      req.system = system_prompt();
      req.model = model_.empty() ? config::text(cfg_, "model") : model_;
      api::EventStream events = api::run(server, token, req);
      while (std::optional<Json> ev = co_await events.next()) {
        if (ev->is_object()) {
          std::string type = member_text(*ev, "type");
          if (type == "text") {
            if (auto t = ev->find("text"); t != ev->end() && t->is_string()) unsaved_text_ += t->get<std::string>();
            emit(*ev);
          } else if (type == "tool_call") {
            calls.push_back(*ev);
            Json tool = Json::object();
            tool["type"] = "tool";
            tool["name"] = member_text(*ev, "name");
            tool["args"] = call_arguments(*ev);
            tool["call_id"] = member_text(*ev, "call_id");
            emit(tool);
          } else if (type == "output_items") {
            auto it = ev->find("items");
            if (it != ev->end() && it->is_array())
              for (const Json& item : *it) session.items.push_back(item);
            unsaved_text_.clear();  // the turn's own items hold its reply
          } else if (type == "done") {
            auto it = ev->find("credits_spent");
            if (it != ev->end()) spent += as_whole_number(*it).value_or(0);
            if (auto l = ev->find("credits_left"); l != ev->end()) {
              left = *l;
              saw_left = true;
            }
          } else if (type == "error") {
            std::string message = member_text(*ev, "message");
            failure = message.empty() && !ev->contains("message") ? "未知错误" : message;
            emit(*ev);
          }
        }
        if (pace) co_await pace(events.more());
      }
    } catch (const api::ControlPlaneError& e) {
      throw RuntimeError_(e.message());
    } catch (const RuntimeError_&) {
      throw;
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      throw RuntimeError_(describe(e));
    }
    if (failure) throw RuntimeError_(*failure);
    if (calls.empty()) {
      finished = true;
      co_await session.save_off_loop();
      break;
    }
    for (const Json& call : calls) {
      std::string name = member_text(call, "name");
      Json args = call.contains("arguments") ? call_arguments(call) : Json::object();
      running_call_ = member_text(call, "call_id");
      std::string output = co_await _dispatch(name, args, running_call_);
      Json call_id = call.contains("call_id") ? call["call_id"] : Json();
      Json result{{"type", "tool_result"}, {"name", name}, {"output", output}, {"call_id", member_text(call, "call_id")}};
      // The card shows the change as it was made, not as the file looks later.
      if (!applied_change_.is_null()) result["change"] = std::exchange(applied_change_, nullptr);
      emit(result);
      session.items.push_back(Json{{"type", "function_call_output"}, {"call_id", call_id}, {"output", output}});
      if (recorder_ && checkpoints::may_change_files(name))
        co_await recorder_->step(running_call_, name, describe_tool(name, args));
    }
    // Output items may carry a call that no tool_call event brought; it never ran.
    session.answer_open_calls(not_run_failed("服务器没有把这个调用交给本机执行。"));
    co_await session.save_off_loop();
  }

  if (!finished) emit(Json{{"type", "text"}, {"text", fmt::format("\n（已达 {} 轮上限，任务暂停）", max_turns_)}});
  // The task's changes are counted before its credits are reported, so that the end
  // of the stream stays the credits.
  if (recorder_) co_await recorder_->finish();
  bool has_left = saw_left && !left.is_null();
  if (spent != 0 || has_left) {
    emit(Json{{"type", "done"}, {"credits_spent", spent}, {"credits_left", has_left ? left : Json(0)}});
  }
  // Every turn saved the session as it ended; nothing has changed since.
  if (!session.saved_as_is()) co_await session.save_off_loop();
}

}  // namespace orvantis::runtime
