// Task routes: /local/run starts a task and answers with its live event stream,
// /local/follow streams the running task to a page that opened while it ran,
// /local/stop cancels it, /local/approve answers its approval requests.
//
// A task is two coroutines on the loop. The run task sets up the runtime and runs the
// turns, pushing events (push never waits): an event goes straight to the page when the
// connection takes it at once, else into a queue that the stream producer drains into
// the reply, all that is queued in one write. Once the run task has ended, the producer
// adds the stopped or error event. The queue is bounded where it can be: past
// QUEUE_LIMIT bytes the run task stops taking events from the control-plane stream
// until the producer has caught up, so a page that reads slowly slows the stream's
// reader (and in the end the server) rather than growing the queue.
// The busy flag is taken in the same step as its check and released the moment the run
// task ends, before the producer writes the stream's last event: a page that sends its
// next prompt as soon as the stream is over must find the flag free. Stopping the task's
// MCP servers (up to their stop limit when one ignores the terminate signal) happens
// afterwards, in the clean-up, which runs on every way out: a finished task, a failed
// one, a stopped one, and a page that closed the stream early. A closed page does not
// stop the task: the producer is cancelled, the task runs on without a stream (its
// events are still recorded), and the clean-up waits for its end. A page that opens
// meanwhile follows it from the record: what was shown so far, then each new entry.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>
#include <set>

#include "agent/bridge/bridge.h"
#include "agent/bridge/conversation.h"
#include "agent/config/config.h"
#include "agent/runtime/runtime.h"
#include "agent/tools/tools.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/random.h"

namespace orvantis::bridge {

using std::chrono::milliseconds;

// Bytes of event frames queued for the page, past which the run task waits.
constexpr std::size_t QUEUE_LIMIT = 256 * 1024;
// Bytes of event frames held back to go out together, past which they go.
constexpr std::size_t CORK_LIMIT = 64 * 1024;

// The running task as the state record holds it.
struct TaskControl {
  asio::cancellation_signal signal;
  bool ended = false;
  std::exception_ptr failure;  // set when the run task ended by an exception
  std::vector<std::function<void()>> on_end;  // called once the task has ended and saved
  void cancel() { signal.emit(asio::cancellation_type::terminal); }
};

void end_task(Bridge& b, std::function<void()> ended) {
  std::shared_ptr<TaskControl> task = b.state.task;
  if (!task || task->ended) return ended();
  task->on_end.push_back(std::move(ended));
  task->cancel();
}

namespace {

// A wake-up for one waiting coroutine: `wait` returns when `notify` is called or the
// limit passes (without a limit, only when notified). Built on a timer that is
// cancelled to wake the waiter.
class Notifier {
 public:
  explicit Notifier(asio::any_io_executor ex) : timer_(ex) {}
  asio::awaitable<void> wait(milliseconds limit) { return wait_until(asio::steady_timer::clock_type::now() + limit); }
  // A timer set for never does not touch the loop's system timer, as one due soon
  // would each time it is set: this is the wait of every event a task sends.
  asio::awaitable<void> wait() { return wait_until(asio::steady_timer::time_point::max()); }

 private:
  asio::awaitable<void> wait_until(asio::steady_timer::time_point at) {
    if (pending_) {
      pending_ = false;
      woken_ = false;
      co_return;
    }
    timer_.expires_at(at);
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    pending_ = false;
    if (ec == asio::error::operation_aborted && !woken_) throw boost::system::system_error(ec);
    woken_ = false;
  }

 public:
  void notify() {
    pending_ = true;
    woken_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
  bool woken_ = false;
};

// One approval the task waits for.
struct Pending {
  explicit Pending(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::optional<std::string> decision;
};

struct TaskRoutes {
  explicit TaskRoutes(Bridge& bridge) : b(bridge) {}
  Bridge& b;
  std::map<std::string, std::shared_ptr<Pending>> approvals;
  std::set<Notifier*> followers;  // pages following the running task from the record
  static constexpr milliseconds approval_timeout{APPROVAL_TIMEOUT * 1000};
};

// Per-task state shared by the run task, push, the approver and the producer.
struct Task {
  Task(asio::any_io_executor ex, std::shared_ptr<ConversationState> c)
      : wake(ex), room(ex), ended(ex), conv(std::move(c)) {}
  std::string queue;  // event frames not yet written, in order
  Notifier wake;      // the producer waits here for events
  Notifier room;      // the run task waits here while the queue is full
  Notifier ended;     // the clean-up waits here for the run task's end
  EventSink* sink = nullptr;  // the page's stream while the producer writes it
  bool corked = false;        // events are held back: more of them follow at once
  std::set<std::string> granted;
  // Where the task's commands run, for their risk: set as the task starts, like the
  // runtime's own workspace.
  tools::RiskContext where;
  std::shared_ptr<TaskControl> control = std::make_shared<TaskControl>();
  std::shared_ptr<runtime::Runtime> rt;
  // The conversation held against other programs on the same home until the task has
  // saved it.
  std::shared_ptr<fs::FileLock> hold;
  bool released = false;  // this task's hold on the busy flag has been given back
  bool detached = false;  // the page's stream is gone: events are only recorded
  // Every event is recorded as it is queued, not as it is sent: a page that reloads
  // closes the stream, and the events after that (the stopped one above all) must
  // still be there for the page that comes back.
  std::shared_ptr<ConversationState> conv;

  void push(Json event) {
    if (event.value("type", "") == "tool") {
      std::string name = event.contains("name") && event["name"].is_string() ? event["name"].get<std::string>() : "";
      Json args = event.contains("args") && event["args"].is_object() ? event["args"] : Json::object();
      event["label"] = runtime::describe_tool(name, args);
      event["level"] = tools::risk_level(name, args, where);
    }
    conv->record(event);
    if (detached) return;
    // Events of one read of the stream are held back while more follow, to go out
    // together; otherwise the event goes now.
    queue += frame(event);
    if (!corked) flush();
  }

  // Writes what is queued at once, from this turn of the loop, when nothing is being
  // written and the connection takes it; else wakes the producer for it.
  void flush() {
    corked = false;
    if (detached) queue.clear();
    if (queue.empty()) return;
    if (sink && sink->try_send(queue)) {
      queue.clear();
      room.notify();
      if (!sink->backlog()) return;
    }
    wake.notify();
  }

  static std::string frame(const Json& event) { return "data: " + dump_line(event) + "\n\n"; }
};

std::string frame(const Json& event) { return Task::frame(event); }

Json message_event(const char* type, const std::string& message) {
  Json e = Json::object();
  e["type"] = type;
  e["message"] = message;
  return e;
}

// The last event of a task that did not complete: stopped, or the failure's text.
Json final_event(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) return message_event("stopped", "已停止");
    return message_event("error", e.what());
  } catch (...) {
    return message_event("error", "未知错误");
  }
}

asio::awaitable<bool> approve(std::shared_ptr<TaskRoutes> tr, std::shared_ptr<Task> task, std::string name,
                              Json args, Json change) {
  std::string level = tools::risk_level(name, args, task->where);
  const std::string& mode = tr->b.state.mode;
  if (mode == "auto" || level == "safe") co_return true;
  if (mode == "smart" && level == "modify" && task->granted.count("modify")) co_return true;

  std::string id = random::hex(random::secure_bytes(8));
  auto pending = std::make_shared<Pending>(co_await asio::this_coro::executor);
  tr->approvals[id] = pending;
  struct Forget {
    TaskRoutes& tr;
    std::string id;
    ~Forget() { tr.approvals.erase(id); }
  } forget{*tr, id};

  Json request = Json::object();
  request["type"] = "approval_request";
  request["approval_id"] = id;
  request["name"] = name;
  request["label"] = runtime::describe_tool(name, args, change);
  request["level"] = level;
  // Allowing a kind of change for the rest of the task holds only in smart mode; in
  // the others every change is asked (or none), so the page does not offer it.
  request["allow_session"] = mode == "smart" && level == "modify";
  // The label keeps only the start of a long command; the page shows the whole call
  // before it lets the user allow it.
  request["args"] = args;
  // A call that changes files carries the change it will make, worked out against the
  // file as it is now; what the user allows is what is written.
  if (!change.is_null()) request["change"] = std::move(change);
  task->push(std::move(request));

  pending->timer.expires_after(tr->approval_timeout);
  auto [ec] = co_await pending->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!pending->decision) {
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    task->conv->record(Json{{"type", "approval_answer"}, {"approval_id", id}, {"decision", "timeout"}});
    co_return false;  // no answer in time
  }
  task->conv->record(Json{{"type", "approval_answer"}, {"approval_id", id}, {"decision", *pending->decision}});
  if (*pending->decision == "session") {
    task->granted.insert(level);
    co_return true;
  }
  co_return *pending->decision == "allow";
}

// Gives the busy flag back, once per task: the next task may start from here on.
void release(TaskRoutes& tr, Task& task) {
  if (task.released) return;
  task.released = true;
  tr.b.state.busy = false;
  if (tr.b.state.task == task.control) tr.b.state.task.reset();
}

// Waits for the task's end (which releases the flag) and closes the runtime. Runs detached so that a cancelled producer can still finish it,
// and so that the stream ends without waiting for the MCP servers to stop.
asio::awaitable<void> clean_up(std::shared_ptr<TaskRoutes> tr, std::shared_ptr<Task> task) {
  if (task->rt) {
    while (!task->control->ended) co_await task->ended.wait(milliseconds(100));
  }
  release(*tr, *task);
  if (task->rt) {
    try {
      co_await task->rt->close();
    } catch (const std::exception& e) {
      log::print_err(std::string("关闭任务时出错：") + describe(e));
    }
  }
}

struct CleanUp {
  CleanUp(asio::any_io_executor e, std::shared_ptr<TaskRoutes> r, std::shared_ptr<Task> t)
      : ex(std::move(e)), tr(std::move(r)), task(std::move(t)) {}
  ~CleanUp() {
    task->detached = true;
    task->queue.clear();
    task->room.notify();
    asio::co_spawn(ex, clean_up(tr, task), asio::detached);
  }
  asio::any_io_executor ex;
  std::shared_ptr<TaskRoutes> tr;
  std::shared_ptr<Task> task;
};

asio::awaitable<void> stream_task(std::shared_ptr<TaskRoutes> tr, std::string prompt, Json cfg,
                                  std::shared_ptr<fs::FileLock> hold, EventSink& sink) {
  auto ex = co_await asio::this_coro::executor;
  auto task = std::make_shared<Task>(ex, tr->b.conversation);
  task->hold = std::move(hold);
  CleanUp clean(ex, tr, task);

  Bridge& b = tr->b;
  std::optional<std::string> build_failure;
  try {
    runtime::RuntimeOptions opts;
    opts.workspace = b.state.workspace;
    opts.permissions = b.permissions;
    task->where.workspace = b.state.workspace;
    task->where.confined = b.permissions != "full";
    opts.model = config::text(cfg, "model");
    opts.max_turns = config::whole(cfg, "max_turns", 40);
    opts.command_timeout = static_cast<int>(config::whole(cfg, "command_timeout", 300));
    config::Sandbox sandbox = config::sandbox(cfg);
    opts.sandbox = tools::SandboxSettings{sandbox.on, sandbox.write_paths, sandbox.network};
    opts.processes = b.processes;
    task->rt = std::make_shared<runtime::Runtime>(opts);
  } catch (const std::exception& e) {
    build_failure = e.what();
  }
  if (build_failure) {
    release(*tr, *task);
    co_await sink.send(frame(message_event("error", *build_failure)));
    co_return;
  }

  std::weak_ptr<Task> weak = task;
  task->rt->on_event = [weak](const Json& event) {
    if (auto t = weak.lock()) t->push(event);
  };
  task->rt->pace = [weak](bool more) -> asio::awaitable<void> {
    for (;;) {
      auto t = weak.lock();
      if (!t) throw boost::system::system_error(asio::error::operation_aborted);
      if (more && t->queue.size() < CORK_LIMIT) t->corked = true;
      else t->flush();
      if (t->queue.size() < QUEUE_LIMIT) co_return;
      co_await t->room.wait(milliseconds(100));
    }
  };
  task->rt->approver = [tr, weak](std::string name, Json args, Json change) -> asio::awaitable<bool> {
    auto t = weak.lock();
    if (!t) throw boost::system::system_error(asio::error::operation_aborted);
    co_return co_await approve(tr, t, std::move(name), std::move(args), std::move(change));
  };

  b.state.task = task->control;
  ConversationState& conv = *task->conv;
  conv.index.started(conv.session, prompt);
  conv.record(Json{{"type", "user"}, {"text", prompt}});
  // The run writes a new conversation with its prompt before it sets up the task.
  auto run = [](std::shared_ptr<Task> task, std::string prompt) -> asio::awaitable<void> {
    co_await task->rt->run(std::move(prompt), task->conv->session);
  };
  asio::co_spawn(ex, run(task, std::move(prompt)),
                 asio::bind_cancellation_slot(task->control->signal.slot(), [tr, task](std::exception_ptr e) {
                   task->control->ended = true;
                   if (e) task->conv->record(final_event(e));
                   task->conv->record(Json{{"type", "end"}});
                   // A task that did its work but could not save it says so last.
                   std::optional<std::string> unsaved = task->conv->task_ended();
                   task->hold.reset();
                   if (!e && unsaved) e = std::make_exception_ptr(runtime::RuntimeError_(*unsaved));
                   task->control->failure = e;
                   release(*tr, *task);
                   for (auto& ended : std::exchange(task->control->on_end, {})) ended();
                   task->wake.notify();
                   task->ended.notify();
                 }));

  // The run task writes to the page itself while this producer is there to write
  // what it could not.
  struct Attach {
    Task& task;
    Attach(Task& t, EventSink& sink) : task(t) { task.sink = &sink; }
    ~Attach() { task.sink = nullptr; }
  } attach(*task, sink);
  for (;;) {
    if (!task->queue.empty() || sink.backlog()) {
      std::string out = std::move(task->queue);
      task->queue.clear();
      task->room.notify();
      co_await sink.send(std::move(out));
      continue;
    }
    if (task->control->ended) break;
    co_await task->wake.wait();   // every event and the task's end notify it
  }

  if (std::exception_ptr failure = task->control->failure) co_await sink.send(frame(final_event(failure)));
}

// Follows the open conversation for a page that opened while a task runs: first what
// the page would draw of it (a "snapshot" with the entries and whether a task runs),
// then every entry recorded after them, until the task's end. Text that follows text
// is joined into one entry, so what was added to the last entry goes out as a text
// event of its own.
asio::awaitable<void> follow_task(std::shared_ptr<TaskRoutes> tr, EventSink& sink) {
  auto conv = tr->b.conversation;
  Notifier wake(co_await asio::this_coro::executor);
  tr->followers.insert(&wake);
  struct Leave {
    TaskRoutes& tr;
    Notifier* n;
    ~Leave() { tr.followers.erase(n); }
  } leave{*tr, &wake};

  auto text_size = [](const Json& e) -> std::size_t {
    return e.value("type", "") == "text" && e.contains("text") && e["text"].is_string() ? e["text"].get_ref<const std::string&>().size() : 0;
  };
  Json snap = conv->view();
  snap["type"] = "snapshot";
  snap["running"] = tr->b.state.busy;
  std::size_t next = conv->log.entries().size();
  std::size_t last_text = next ? text_size(conv->log.entries()[next - 1]) : 0;
  co_await sink.send(frame(snap));
  if (!tr->b.state.busy) co_return;
  for (;;) {
    const Json& entries = conv->log.entries();
    std::string out;
    bool end = false;
    if (next > 0 && next <= entries.size()) {
      std::size_t now = text_size(entries[next - 1]);
      if (now > last_text) {
        out += frame(Json{{"type", "text"}, {"text", entries[next - 1]["text"].get<std::string>().substr(last_text)}});
        last_text = now;
      }
    }
    for (; next < entries.size(); ++next) {
      out += frame(entries[next]);
      last_text = text_size(entries[next]);
      end = end || entries[next].value("type", "") == "end";
    }
    if (!out.empty()) co_await sink.send(std::move(out));
    if (end) break;
    // A claim that never became a task records nothing: the follower ends with it.
    if (!tr->b.state.busy && next == conv->log.entries().size()) break;
    co_await wake.wait(milliseconds(1000));
  }
}

}  // namespace

void register_task_routes(Bridge& b) {
  auto tr = std::make_shared<TaskRoutes>(b);
  b.task_routes = tr;
  std::weak_ptr<TaskRoutes> weak_tr = tr;
  auto hook = [weak_tr] {
    if (auto t = weak_tr.lock())
      for (Notifier* n : t->followers) n->notify();
  };
  if (b.conversation) b.conversation->recorded = hook;

  b.add({"POST", "/local/run", Guard::TOKEN, {{"prompt", Field::STRING, true, 1, 20000}}, {},
         [tr](Request& req) -> asio::awaitable<Response> {
           Json cfg = config::load();
           if (config::text(cfg, "server").empty() || config::text(cfg, "token").empty())
             throw HttpError{401, "还没登录"};
           if (tr->b.state.busy) throw HttpError{429, "上一个任务还在跑，等它结束再发下一条"};
           if (tr->b.conversation->opening) throw HttpError{409, "正在打开一个对话，等它打开再发"};
           std::optional<fs::FileLock> held = runtime::claim_conversation(tr->b.conversation->session.id);
           if (!held) throw HttpError{409, "这个对话正在命令行里运行，等它结束再发，或者新开一个对话"};
           // Turns a command-line run added since are taken in before this task adds its own.
           tr->b.conversation->catch_up();
           auto hold = std::make_shared<fs::FileLock>(std::move(*held));
           tr->b.state.busy = true;
           // Released here only when the stream never starts (the page went away first);
           // otherwise the task releases it when it ends.
           struct Claim {
             explicit Claim(Bridge& bridge) : b(bridge) {}
             Claim(const Claim&) = delete;
             ~Claim() {
               if (!handed_over) b.state.busy = false;
             }
             Bridge& b;
             bool handed_over = false;
           };
           auto claim = std::make_shared<Claim>(tr->b);
           Response r;
           r.content_type = "text/event-stream";
           r.headers = {{"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}};
           std::string prompt = req.str("prompt");
           r.stream = [tr, claim, prompt, cfg, hold](EventSink& sink) -> asio::awaitable<void> {
             claim->handed_over = true;
             co_await stream_task(tr, prompt, cfg, hold, sink);
           };
           co_return r;
         }});

  b.add({"POST", "/local/follow", Guard::TOKEN, {}, {}, [tr](Request&) -> asio::awaitable<Response> {
           Response r;
           r.content_type = "text/event-stream";
           r.headers = {{"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}};
           r.stream = [tr](EventSink& sink) -> asio::awaitable<void> { co_await follow_task(tr, sink); };
           co_return r;
         }});

  b.add({"POST", "/local/stop", Guard::TOKEN, {}, {}, [tr](Request&) -> asio::awaitable<Response> {
           auto& task = tr->b.state.task;
           bool running = task && !task->ended;
           if (running) task->cancel();
           // A stop leaves nothing of the agent's running: its background programs end too.
           if (tr->b.processes) tr->b.processes->stop_all();
           co_return json_reply(Json{{"ok", true}, {"stopped", running}});
         }});

  b.add({"POST", "/local/approve", Guard::TOKEN,
         {{"approval_id", Field::STRING, true, 0, 64}, {"decision", Field::STRING, false, 0, 16, Json("deny")}},
         {},
         [tr](Request& req) -> asio::awaitable<Response> {
           auto it = tr->approvals.find(req.str("approval_id"));
           if (it == tr->approvals.end() || it->second->decision)
             throw HttpError{409, "这个确认已经处理过或者已超时"};
           it->second->decision = req.str("decision");
           it->second->timer.cancel();
           co_return json_reply(Json{{"ok", true}});
         }});
}

}  // namespace orvantis::bridge
