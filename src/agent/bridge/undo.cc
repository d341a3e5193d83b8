// Route group "undo": the checkpoints of a conversation (what each task and step
// changed, with diffs), taking the workspace back to a checkpoint and forward again,
// and the disk the checkpoints use with its clean-up for the account menu.
//
// A restore works on the folder the conversation's journal names, whatever folder is
// the workspace now, and never while a task runs. It becomes part of the conversation:
// the page's log gets a "restore" entry and the model an item saying which files went
// back to which point, so that the next task does not work from a stale picture.
// Everything that touches the disk runs on the worker pool.
#include <fmt/format.h>

#include "agent/bridge/bridge.h"
#include "agent/bridge/conversation.h"
#include "agent/checkpoints/checkpoints.h"
#include "agent/config/config.h"
#include "common/io.h"
#include "common/random.h"

namespace orvantis::bridge {
namespace {

namespace cp = checkpoints;

// Both the preview reply and the recorded "restore" event take their file lists from here, so a
// key renamed here changes both.
Json plan_json(const cp::Plan& p) {
  Json skipped = Json::array();
  for (const cp::Skipped& s : p.cannot_restore) skipped.push_back(Json{{"path", s.path}, {"size", s.size}});
  return Json{{"restored", p.restored}, {"deleted", p.deleted},     {"recreated", p.recreated},
              {"changed_since", p.changed_since}, {"cannot_restore", skipped}, {"failed", p.failed}};
}

Json change_json(const cp::Change& c) {
  Json j{{"path", c.path}, {"status", c.status}, {"additions", c.additions}, {"deletions", c.deletions},
         {"binary", c.binary}, {"patch", c.patch}};
  if (c.cut) j["cut"] = true;
  return j;
}

// Without a "conversation" parameter, or with an empty one, the open conversation is meant. The
// check covers both sources, because the id goes on to Journal::load, which keeps one file per
// conversation.
std::string conversation_of(const Bridge& b, const Request& req) {
  const std::string* given = req.param("conversation");
  std::string id = given && !given->empty() ? *given : b.conversation->session.id;
  if (!runtime::valid_conversation_id(id)) throw HttpError{404, "找不到这个对话"};
  return id;
}

// The reply status hangs on the wording of the error: the first phrase found wins, so rewording a
// message in the checkpoints code can change the status. "工作目录已经不存在" gives 410, while "检查点已被清理"
// holds none of the phrases and gives 500.
int status_of(const cp::CheckpointError& e) {
  const std::string& m = e.message();
  if (m.find("找不到") != std::string::npos) return 404;
  if (m.find("不存在") != std::string::npos) return 410;
  if (m.find("不可用") != std::string::npos) return 503;
  return 500;
}

// Runs `fn` on the worker pool; a CheckpointError becomes an HTTP reply.
template <class F>
asio::awaitable<std::invoke_result_t<F>> off_loop(F fn) {
  std::optional<HttpError> refused;
  try {
    co_return co_await io::run_blocking(std::move(fn));
  } catch (const cp::CheckpointError& e) {
    refused = HttpError{status_of(e), e.message()};
  }
  throw *refused;
}

// An empty workspace stands for a conversation whose journal is absent or could not be read. The
// text thrown contains "找不到", so status_of turns it into 404.
cp::Journal load_journal(const std::string& conversation) {
  cp::Journal j = cp::Journal::load(conversation);
  if (j.workspace().empty()) throw cp::CheckpointError("找不到这个对话的检查点");
  return j;
}

std::shared_ptr<cp::Store> store_for(const cp::Journal& j) {
  return cp::Store::open(fs::u8path(j.workspace()), cp::Limits::from_config(config::load()));
}

// Goes from the most particular to the most general: a restore's own "before" first, then a step,
// then the task. A call_id that no step in the journal carries falls through to the task's
// wording.
std::string point_text(const cp::Journal::Target& t, const cp::Journal& j) {
  if (!t.restore.empty()) return "撤销之前的状态";
  if (!t.call_id.empty()) {
    for (const Json& task : j.data()["tasks"])
      for (const Json& step : task.value("steps", Json::array()))
        if (step.value("call_id", "") == t.call_id) return "步骤「" + step.value("label", "") + "」执行之前";
  }
  return "任务「" + t.prompt.substr(0, 120) + "」开始之前";
}

// What the model is told: the point and the files, a bounded list.
std::string model_note(const std::string& point, const cp::Plan& p) {
  std::string files;
  std::size_t listed = 0;
  // The count is shared by the three lists, so the order of the calls below decides what is shown.
  // With 30 files restored and 20 deleted, all 30 and the first 10 deleted ones get a line, and
  // recreated files get none.
  auto list = [&](const char* what, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
      if (listed++ >= 40) return;
      files += fmt::format("\n- {}：{}", what, path);
    }
  };
  list("恢复", p.restored);
  list("删除", p.deleted);
  list("重新创建", p.recreated);
  std::size_t total = p.restored.size() + p.deleted.size() + p.recreated.size();
  if (total > listed) files += fmt::format("\n……共 {} 个文件", total);
  // The three numbers come from the full plan, so they stay right when the list of names is cut
  // short. The opening words are needed because the item enters the session with the role "user"
  // and would otherwise read as a request.
  return fmt::format("（用户操作，不是新的请求）用户把工作目录的文件恢复到了{}：恢复 {} 个，删除 {} 个，重新创建 {} 个。{}\n"
                     "之后请以工作目录里现在的文件为准。",
                     point, p.restored.size(), p.deleted.size(), p.recreated.size(), files);
}

// Undo and redo share this path: find the checkpoint in the journal, then either answer with the
// plan or carry it out and record it. `redo` alters only the wording and the event's flag.
asio::awaitable<Response> restore_to(Bridge& b, const std::string& conversation, std::string target, bool preview,
                                     bool redo) {
  if (b.state.busy) throw HttpError{409, "任务还在跑，等它结束（或者先停止）再撤销"};
  // A preview adds nothing to a conversation, so it may concern one that is not open. A real
  // restore puts its event and model item into the open conversation, which must therefore be the
  // one whose journal is used.
  if (!preview && conversation != b.conversation->session.id) throw HttpError{409, "先打开这个对话，再撤销它的改动"};
  // Closures are named, not built in the co_await expression (see io::run_blocking).
  auto find = [conversation, target] {
    cp::Journal j = load_journal(conversation);
    return std::make_pair(j, j.find(target));
  };
  auto [journal, found] = co_await off_loop(std::move(find));
  if (!found) throw HttpError{404, "找不到这个检查点（它不属于这个对话，或已被清理）"};
  cp::Journal::Target t = *found;
  std::string point = point_text(t, journal);
  if (preview) {
    auto job = [journal, target, t] { return store_for(journal)->preview(target, t.expected); };
    cp::Plan plan = co_await off_loop(std::move(job));
    Json out = plan_json(plan);
    out["point"] = point;
    out["workspace"] = journal.workspace();
    co_return json_reply(out);
  }
  // The busy flag keeps a task from starting while files are written back.
  b.state.busy = true;
  // Clears the flag after a reply and after an exception alike; a failed restore would otherwise
  // leave the bridge busy for good. It runs when the coroutine ends, so the event and the model
  // item are added with the flag still set.
  struct Release {
    Bridge& b;
    ~Release() { b.state.busy = false; }
  } release{b};
  std::string label = redo ? "重做" : "撤销到" + point;
  auto job = [journal, target, t, label]() mutable {
    // The entry can be built only after the restore, which yields both ids; "before" is what the
    // redo route later uses as its target. Journal::save never throws, so a journal that cannot be
    // written does not turn a finished restore into an error reply.
    cp::Restored r = store_for(journal)->restore(target, t.expected, label);
    Json entry{{"id", random::hex(random::secure_bytes(6))},
               {"to", target},
               {"before", r.before},
               {"after", r.after},
               {"time", std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count()}};
    journal.data()["restores"].push_back(entry);
    journal.save();
    return std::make_pair(r, entry);
  };
  auto [restored, saved] = co_await off_loop(std::move(job));
  Json event = plan_json(restored.plan);
  event["type"] = "restore";
  event["restore"] = saved["id"];
  event["to"] = target;
  event["point"] = point;
  event["redo"] = redo;
  event["message"] = fmt::format("已{}到{}：恢复 {} 个，删除 {} 个，重新创建 {} 个文件", redo ? "重做" : "恢复", point,
                                 restored.plan.restored.size(), restored.plan.deleted.size(),
                                 restored.plan.recreated.size());
  ConversationState& conv = *b.conversation;
  conv.record(event);
  // Added before task_ended(), so that the item is already part of the session when that call
  // runs.
  conv.session.items.push_back(Json{{"role", "user"}, {"content", model_note(point, restored.plan)}});
  conv.task_ended();
  co_return json_reply(event);
}

// Only a JSON true counts. An unreadable body, a missing key, the string "true" or the number 1
// all give false, and the request then carries out the restore.
bool preview_flag(const Request& req) {
  auto parsed = parse_json(req.body);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("preview");
  return it != parsed->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void register_undo_routes(Bridge& b) {
  b.add({"GET", "/local/checkpoints", Guard::TOKEN, {}, {}, [&b](Request& req) -> asio::awaitable<Response> {
           std::string conversation = conversation_of(b, req);
           std::string why;
           bool available = cp::available(&why);
           // Journal::load is used here rather than load_journal, so a conversation without
           // checkpoints gets a normal reply instead of a 404.
           auto job = [conversation] { return cp::Journal::load(conversation).data(); };
           Json data = co_await off_loop(std::move(job));
           data["conversation"] = conversation;
           data["available"] = available;
           if (!available) data["note"] = "检查点不可用：" + why;
           co_return json_reply(data);
         }});

  b.add({"GET", "/local/checkpoints/changes", Guard::TOKEN, {}, {}, [&b](Request& req) -> asio::awaitable<Response> {
           std::string conversation = conversation_of(b, req);
           std::string task = req.param("task") ? *req.param("task") : "";
           std::string from = req.param("from") ? *req.param("from") : "";
           std::string to = req.param("to") ? *req.param("to") : "";
           auto job = [conversation, task, from, to]() mutable {
             cp::Journal j = load_journal(conversation);
             if (!task.empty()) {
               for (const Json& t : j.data()["tasks"])
                 if (t.value("id", "") == task) {
                   from = t.value("before", "");
                   to = t.value("after", "");
                   // A task without an "after" of its own ends at its last step's checkpoint. With
                   // "before" A and steps that ended at B and C, the diff runs from A to C; with
                   // no steps it runs from A to A and lists no files.
                   if (to.empty() && t.contains("steps") && !t["steps"].empty()) to = t["steps"].back().value("after", "");
                 }
               if (from.empty()) throw cp::CheckpointError("找不到这个任务的检查点");
               if (to.empty()) to = from;
             }
             if (from.empty() || to.empty()) throw cp::CheckpointError("找不到这个检查点：缺少 from 或 to");
             std::vector<cp::Change> changes = store_for(j)->changes(from, to, true);
             Json files = Json::array();
             int adds = 0, dels = 0;
             for (const cp::Change& c : changes) {
               files.push_back(change_json(c));
               adds += c.additions;
               dels += c.deletions;
             }
             return Json{{"from", from}, {"to", to}, {"count", changes.size()}, {"additions", adds},
                         {"deletions", dels}, {"files", files}};
           };
           Json out = co_await off_loop(std::move(job));
           co_return json_reply(out);
         }});

  b.add({"POST", "/local/undo", Guard::TOKEN, {{"to", Field::STRING, true, 40, 40}}, {},
         [&b](Request& req) -> asio::awaitable<Response> {
           std::string conversation = conversation_of(b, req);
           co_return co_await restore_to(b, conversation, req.str("to"), preview_flag(req), false);
         }});

  b.add({"POST", "/local/redo", Guard::TOKEN, {{"restore", Field::STRING, false, 0, 64}}, {},
         [&b](Request& req) -> asio::awaitable<Response> {
           std::string conversation = conversation_of(b, req);
           std::string wanted = req.str("restore");
           auto job = [conversation, wanted] {
             cp::Journal j = load_journal(conversation);
             const Json& restores = j.data()["restores"];
             // The search runs from the newest restore back, so an empty id means the latest one.
             // A redo is recorded as a restore too: after an undo and a redo, a second redo
             // without an id returns to the state the undo had made.
             for (auto it = restores.rbegin(); it != restores.rend(); ++it)
               if (wanted.empty() || it->value("id", "") == wanted) return it->value("before", "");
             throw cp::CheckpointError("找不到可以重做的撤销");
           };
           std::string target = co_await off_loop(std::move(job));
           co_return co_await restore_to(b, conversation, target, preview_flag(req), true);
         }});

  b.add({"GET", "/local/checkpoints/usage", Guard::TOKEN, {}, {}, [](Request&) -> asio::awaitable<Response> {
           cp::Usage u = co_await io::run_blocking([] { return cp::usage(); });
           Json out{{"bytes", u.bytes}, {"workspaces", u.workspaces}, {"available", cp::available()}};
           co_return json_reply(out);
         }});

  b.add({"POST", "/local/checkpoints/clean", Guard::TOKEN, {}, {}, [&b](Request&) -> asio::awaitable<Response> {
           if (b.state.busy) throw HttpError{409, "任务还在跑，等它结束（或者先停止）再清理"};
           // Test and set stand together with no co_await between them, so nothing else on the
           // loop can start in the gap.
           b.state.busy = true;
           struct Release {
             Bridge& b;
             ~Release() { b.state.busy = false; }
           } release{b};
           auto job = [] {
             // Measured before the clearing, since afterwards there is nothing left to measure;
             // "freed" is this earlier size, journals included.
             cp::Usage u = cp::usage();
             cp::clear_all();
             return u;
           };
           cp::Usage before = co_await off_loop(std::move(job));
           co_return json_reply(Json{{"ok", true}, {"freed", before.bytes}});
         }});
}

}  // namespace orvantis::bridge
