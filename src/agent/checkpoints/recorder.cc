// The journal of a conversation's checkpoints and the recorder that fills it during a
// task. The recorder keeps the journal in memory for the task and writes it after each
// checkpoint, in the same job on the worker pool as the checkpoint itself.
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <chrono>

#include "agent/checkpoints/checkpoints.h"
#include "agent/config/config.h"
#include "common/fs.h"
#include "common/io.h"
#include "common/log.h"
#include "common/random.h"

namespace orvantis::checkpoints {
namespace {

stdfs::path journal_file(const std::string& conversation) { return root_dir() / "journal" / (conversation + ".json"); }

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A missing member and one that is not a string both come back as "", so callers can't tell them
// apart and treat empty as "not recorded".
std::string member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Failures are logged and swallowed here, so a journal that can't be written does not turn a
// checkpoint already taken into an error for the caller.
void write_journal(const std::string& conversation, const std::string& text) {
  try {
    fs::create_dirs(root_dir() / "journal", 0700);
    fs::write_atomic(journal_file(conversation), text, 0600);
  } catch (const std::exception& e) {
    log::print_err(std::string("检查点记录写入失败：") + e.what());
  }
}

}  // namespace

Journal::Journal(std::string conversation, Json data) : conversation_(std::move(conversation)), data_(std::move(data)) {
  if (!data_.is_object()) data_ = Json::object();
  // Missing lists, or members of another type, are replaced by empty arrays. find() reads both
  // keys through a const object, where nlohmann's operator[] requires the key to exist.
  for (const char* k : {"tasks", "restores"})
    if (!data_.contains(k) || !data_[k].is_array()) data_[k] = Json::array();
}

Journal Journal::load(const std::string& conversation) {
  std::optional<std::string> text = fs::read_file(journal_file(conversation));
  // Stays null when the file is absent, unparsable or not an object; the constructor then turns it
  // into an empty journal.
  Json data;
  if (text) {
    auto parsed = parse_json(*text);
    if (parsed && parsed->is_object()) data = *parsed;
  }
  return Journal(conversation, data);
}

std::string Journal::workspace() const { return member(data_, "workspace"); }

void Journal::save() const { write_journal(conversation_, dump_line(data_)); }

std::optional<Journal::Target> Journal::find(const std::string& checkpoint) const {
  // member() gives "" for an entry without "before", so an empty id would otherwise match such an
  // entry.
  if (checkpoint.empty()) return std::nullopt;
  for (const Json& task : data_["tasks"]) {
    Target t;
    t.task = member(task, "id");
    t.prompt = member(task, "prompt");
    // The state the task left, or (while it had not ended) its latest step's.
    t.expected = member(task, "after");
    if (t.expected.empty() && task.contains("steps") && !task["steps"].empty())
      t.expected = member(task["steps"].back(), "after");
    // Checked before the steps because the first step starts from the same checkpoint as its task.
    // With a task before A and steps A→B and B→C, asking for A gives the whole task with no
    // call_id, while B gives the second step's call_id. Expected is the task's "after" in both
    // cases, or C while the task has none.
    if (member(task, "before") == checkpoint) return t;
    if (task.contains("steps"))
      for (const Json& step : task["steps"])
        if (member(step, "before") == checkpoint) {
          t.call_id = member(step, "call_id");
          return t;
        }
  }
  for (const Json& r : data_["restores"])
    if (member(r, "before") == checkpoint) {
      Target t;
      t.restore = member(r, "id");
      t.expected = member(r, "after");
      return t;
    }
  return std::nullopt;
}

TaskRecorder::TaskRecorder(stdfs::path workspace, std::string conversation, Emit emit)
    : workspace_(std::move(workspace)), emit_(std::move(emit)), conversation_(std::move(conversation)) {}

// The note goes out only while a store is held, so repeated failures tell the user once. Dropping
// the store is what turns recording off: step() and finish() return at once without it.
void TaskRecorder::fail(const std::string& why) {
  if (store_ && emit_) emit_(Json{{"type", "checkpoint_note"}, {"message", why + "；这次任务的自动检查点已关闭，改动将无法撤销"}});
  store_.reset();
}

asio::awaitable<void> TaskRecorder::begin(const std::string& prompt) {
  Limits limits = Limits::from_config(config::load());
  if (!limits.enabled) co_return;
  task_ = random::hex(random::secure_bytes(8));
  // The job captures copies and returns its results in Out, so the worker never touches the
  // recorder; the members are set only after the await.
  auto job = [ws = workspace_, conv = conversation_, limits, task = task_, prompt]() {
    struct Out {
      std::shared_ptr<Store> store;
      Snapshot snap;
      Json journal;
      std::string error;
      bool same_skipped = false;
    } out;
    try {
      out.store = Store::open(ws, limits);
      out.snap = out.store->take("任务开始前：" + prompt.substr(0, 200));
      // Leaves before the journal is loaded, so a workspace over the limit adds no task entry.
      if (out.snap.too_large) return out;
      Journal j = Journal::load(conv);
      Json skipped = Json::array();
      for (const Skipped& s : out.snap.skipped) skipped.push_back(s.path);
      // The files left out are told once, not at every task of the conversation.
      const Json& tasks = j.data()["tasks"];
      // Must run before the push below, after which back() would be the new task itself. The lists
      // are compared in order, so a changed or reordered list is announced again.
      out.same_skipped = !tasks.empty() && tasks.back().value("skipped", Json::array()) == skipped;
      j.data()["workspace"] = fs::utf8(ws);
      j.data()["tasks"].push_back(Json{{"id", task},
                                       {"prompt", prompt.substr(0, 500)},
                                       {"started", now_ms()},
                                       {"before", out.snap.id},
                                       {"skipped", skipped},
                                       {"steps", Json::array()}});
      j.save();
      out.journal = std::move(j.data());
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    return out;
  };
  auto out = co_await io::run_blocking(std::move(job));
  store_ = out.store;
  if (!out.error.empty()) {
    // Emitted directly rather than through fail(), which stays silent without a store, as is the
    // case when opening it was what failed.
    if (emit_) emit_(Json{{"type", "checkpoint_note"}, {"message", out.error + "；这次任务的改动将无法撤销"}});
    store_.reset();
    co_return;
  }
  if (out.snap.too_large) {
    // The shift turns bytes into whole MB, rounding down: 2147483648 >> 20 is 2048.
    fail(fmt::format("工作目录太大（超过 {} MB 的检查点上限）", limits.max_bytes >> 20));
    co_return;
  }
  journal_data_ = std::move(out.journal);
  // Starts the chain of snapshots: the first step takes this id as its "before".
  last_ = out.snap.id;
  if (!out.snap.skipped.empty() && !out.same_skipped && emit_) {
    std::string names;
    for (std::size_t i = 0; i < out.snap.skipped.size() && i < 5; ++i)
      names += (i ? "、" : "") + out.snap.skipped[i].path;
    // The number is the total, not the remainder: seven files give five names followed by 等 7 个.
    if (out.snap.skipped.size() > 5) names += fmt::format(" 等 {} 个", out.snap.skipped.size());
    emit_(Json{{"type", "checkpoint_note"},
               {"message", fmt::format("这些文件超过 {} MB，不在检查点里，撤销时无法恢复：{}",
                                       limits.max_file_bytes >> 20, names)}});
  }
}

// Precondition: begin() has opened the store and nothing has dropped it since, as the pointer is
// used unchecked.
Snapshot TaskRecorder::take(const std::string& label) { return store_->take(label); }

asio::awaitable<void> TaskRecorder::step(const std::string& call_id, const std::string& name,
                                         const std::string& label) {
  if (!store_ || finished_) co_return;
  Json& tasks = journal_data_["tasks"];
  // "before" is the previous snapshot, not a new one, so each step costs a single snapshot. It is
  // fixed here, before last_ moves on.
  Json entry{{"call_id", call_id}, {"name", name}, {"label", label.substr(0, 300)}, {"before", last_}};
  // The job holds its own reference to the store, which keeps it alive on the worker whatever
  // happens to store_ meanwhile.
  auto job = [store = store_, conv = conversation_, label = "步骤之后：" + label.substr(0, 200)]() {
    struct Out {
      Snapshot snap;
      std::string error;
    } out;
    try {
      out.snap = store->take(label);
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    return out;
  };
  auto out = co_await io::run_blocking(std::move(job));
  // Returning here leaves the step out of the journal and last_ unchanged.
  if (!out.error.empty() || out.snap.too_large) {
    fail(out.error.empty() ? "工作目录超过了检查点的空间上限" : out.error);
    co_return;
  }
  entry["after"] = out.snap.id;
  // A step that changed nothing still gets its entry: "回到这一步之前" is then a no-op.
  tasks.back()["steps"].push_back(entry);
  std::string before = last_;
  last_ = out.snap.id;
  // The journal is turned into text here, before the job is handed over, so the worker writes a
  // fixed string and never reads journal_data_. This is a second job, after the snapshot's own.
  auto save = [conv = conversation_, text = dump_line(journal_data_)] { write_journal(conv, text); };
  co_await io::run_blocking(std::move(save));
  if (emit_)
    emit_(Json{{"type", "checkpoint"}, {"call_id", call_id}, {"task", task_}, {"before", before}, {"after", last_}});
}

asio::awaitable<void> TaskRecorder::finish() {
  if (!store_ || finished_) co_return;
  // Set before the first suspension, so a finish(), finish_quietly() or step() that starts while
  // this one waits returns at once instead of recording the end twice.
  finished_ = true;
  std::string before = journal_data_["tasks"].back()["before"].get<std::string>();
  // The job edits its own copy of the journal, hence mutable. "after" and "count" reach the file
  // but not journal_data_, which no later step uses because finished_ is set.
  auto job = [store = store_, conv = conversation_, data = journal_data_, before]() mutable {
    struct Out {
      std::string after;
      std::size_t count = 0;
      std::string error;
    } out;
    try {
      Snapshot snap = store->take("任务结束");
      if (snap.too_large) throw CheckpointError("工作目录超过了检查点的空间上限");
      out.after = snap.id;
      // Compares the task's first and last snapshots instead of adding up the steps, so a file
      // changed and then put back does not count.
      out.count = store->changes(before, snap.id, false).size();
      Json& task = data["tasks"].back();
      task["after"] = out.after;
      task["count"] = out.count;
      write_journal(conv, dump_line(data));
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    return out;
  };
  auto out = co_await io::run_blocking(std::move(job));
  // Pruning and repacking can take a while on a large store; the task does not wait
  // for it (the next checkpoint does, through the store's lock).
  asio::post(io::worker_pool(), [store = store_] {
    // Nobody awaits this job, so an exception has no caller to reach and is logged here.
    try {
      store->maintain();
    } catch (const std::exception& e) {
      log::print_err(std::string("检查点整理失败：") + e.what());
    }
  });
  if (!out.error.empty()) {
    if (emit_) emit_(Json{{"type", "checkpoint_note"}, {"message", "任务结束时的检查点没有记下：" + out.error}});
    co_return;
  }
  if (out.count > 0 && emit_)
    emit_(Json{{"type", "changes"},
               {"task", task_},
               {"before", before},
               {"after", out.after},
               {"count", out.count},
               {"message", fmt::format("改动了 {} 个文件", out.count)}});
}

// The synchronous counterpart of finish(): it blocks the calling thread, emits no events and only
// logs failures. Taking the shared_ptr by value keeps the recorder alive until it returns.
void TaskRecorder::finish_quietly(std::shared_ptr<TaskRecorder> self) {
  if (!self->store_ || self->finished_) return;
  self->finished_ = true;
  try {
    Snapshot snap = self->store_->take("任务结束（中断）");
    // The task then keeps no "after", and Journal::find falls back to its latest step's.
    if (snap.too_large) return;
    Json& task = self->journal_data_["tasks"].back();
    task["after"] = snap.id;
    task["count"] = self->store_->changes(task["before"].get<std::string>(), snap.id, false).size();
    write_journal(self->conversation_, dump_line(self->journal_data_));
  } catch (const std::exception& e) {
    log::print_err(std::string("任务结束时的检查点没有记下：") + e.what());
  }
}

}  // namespace orvantis::checkpoints
