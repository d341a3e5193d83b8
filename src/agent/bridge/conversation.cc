// The open conversation: its session (what the model is sent), its display log (what
// the page was shown) and its place in the list.
#include "agent/bridge/conversation.h"

#include "agent/bridge/http.h"
#include "common/log.h"

namespace orvantis::bridge {

namespace {

// A conversation recorded before display logs were kept gets one made from its items,
// written out at once so that later tasks append after it.
runtime::DisplayLog log_for(const runtime::Session& session) {
  Json saved = runtime::DisplayLog::read(session.id);
  if (!saved.empty() || session.items.empty()) return runtime::DisplayLog(session.id, std::move(saved));
  runtime::DisplayLog log(session.id);
  for (const Json& e : runtime::DisplayLog::from_items(session.items)) log.add(e);
  if (log.flush(true)) log::print_err("从会话重建的对话记录没能写下，下次打开时再试。");
  return log;
}

}  // namespace

std::shared_ptr<ConversationState> ConversationState::resume() {
  auto conv = std::make_shared<ConversationState>();
  conv->index = runtime::Conversations::open();
  std::string id = conv->index.current();
  const runtime::ConversationInfo* info = conv->index.find(id);
  if (info && !info->damaged) {
    try {
      conv->open(id);
      return conv;
    } catch (const HttpError& e) {
      log::print_err("上次的对话打不开，开了一个新的：" + e.detail);
    }
  }
  conv->start_new();
  return conv;
}

void ConversationState::start_new() {
  if (session.items.empty() && log.entries().empty() && !index.find(session.id)) {
    index.set_current(session.id);
    return;  // already a fresh one
  }
  session = runtime::Session();
  log = runtime::DisplayLog(session.id);
  stamp.reset();
  index.set_current(session.id);
}

void ConversationState::check(const std::string& id) const {
  const runtime::ConversationInfo* info = index.find(id);
  if (!info) throw HttpError{404, "找不到这个对话"};
  if (info->damaged) throw HttpError{422, "这个对话的文件已损坏，打不开。文件原样留着，没有改动。"};
}

ConversationState::Loaded ConversationState::load(const std::string& id,
                                                  const std::function<void(const std::string&)>& progress) {
  if (progress) progress("正在读取对话…");
  Loaded out;
  out.session = runtime::Session::load(id);
  // The id inside the file is what the control plane saw; it must also name the file,
  // or the next save would write a different file.
  out.session.id = id;
  if (progress) progress("正在整理对话（" + std::to_string(out.session.items.size()) + " 条记录）…");
  out.log = log_for(out.session);
  out.entries = dump_compact(out.log.entries());
  out.stamp = runtime::session_stamp(id);
  return out;
}

ConversationState::Loaded ConversationState::adopt(Loaded loaded) {
  Loaded old;
  old.session = std::move(session);
  old.log = std::move(log);
  session = std::move(loaded.session);
  log = std::move(loaded.log);
  stamp = loaded.stamp;
  index.set_current(session.id);
  return old;
}

void ConversationState::open(const std::string& id) {
  check(id);
  try {
    adopt(load(id));
  } catch (const runtime::RuntimeError_& e) {
    // Gone or unreadable since the list was made: listed as damaged, never rewritten.
    index.mark_damaged(id);
    throw HttpError{422, "这个对话的文件读不了（" + e.message() + "），文件原样留着，没有改动。"};
  }
}

void ConversationState::catch_up() {
  std::optional<runtime::FileStamp> now = runtime::session_stamp(session.id);
  if (!now || now == stamp) return;
  open(session.id);
}

void ConversationState::record(const Json& event) {
  log.add(event);
  log.flush(false);
  if (recorded) recorded();
}

std::optional<std::string> ConversationState::task_ended() {
  std::optional<std::string> problem = log.flush(true);
  try {
    // A task that ended normally saved its last turn already; a stopped or failed one
    // has answered its open calls since and is written here.
    if (!session.saved_as_is()) session.save();
  } catch (const std::exception& e) {
    problem = e.what();
  }
  index.saved(session);
  stamp = runtime::session_stamp(session.id);
  return problem;
}

Json ConversationState::view() const {
  const runtime::ConversationInfo* info = index.find(session.id);
  Json out = Json::object();
  out["id"] = session.id;
  out["title"] = info ? info->title : "";
  out["size"] = info ? info->size : 0;
  out["entries"] = log.entries();
  return out;
}

}  // namespace orvantis::bridge
