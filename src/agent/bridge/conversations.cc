// Route group "conversations": the list of past conversations (newest first, or the
// ones a search finds), the open conversation as the page draws it, and starting,
// opening, renaming and deleting conversations.
//
// A task always runs on the open conversation, so nothing that replaces or removes it
// may happen while one runs: those routes answer 409 then. Renaming goes on at any time.
// Searching reads a text file per conversation and runs on the worker pool; everything
// else is answered from the list in memory.
#include <boost/asio/post.hpp>
#include <chrono>
#include <optional>

#include "agent/bridge/bridge.h"
#include "agent/bridge/conversation.h"
#include "agent/config/config.h"
#include "common/io.h"
#include "common/log.h"
#include "common/text.h"

namespace orvantis::bridge {

namespace {

constexpr long long DEFAULT_SIZE_HINT_KB = 200;
constexpr std::size_t DEFAULT_PAGE = 100;
constexpr std::size_t MAX_PAGE = 500;

long long size_hint_kb() {
  long long kb = config::whole(config::load(), "conversation_size_hint_kb", DEFAULT_SIZE_HINT_KB);
  return kb > 0 ? kb : DEFAULT_SIZE_HINT_KB;
}

Json row(const runtime::ConversationInfo& c, const std::string& current) {
  Json j = Json::object();
  j["id"] = c.id;
  j["title"] = c.title;
  j["updated"] = c.updated;
  j["size"] = c.size;
  j["damaged"] = c.damaged;
  j["current"] = c.id == current;
  return j;
}

std::size_t number_param(const Request& req, const char* name, std::size_t fallback) {
  const std::string* v = req.param(name);
  if (!v || v->empty() || v->size() > 9 || v->find_first_not_of("0123456789") != std::string::npos) return fallback;
  return static_cast<std::size_t>(std::stoul(*v));
}

void refuse_while_busy(const Bridge& b, const char* what) {
  if (b.state.busy) throw HttpError{409, std::string("任务还在跑，等它结束（或者先停止）再") + what};
  if (b.conversation->opening) throw HttpError{409, std::string("正在打开一个对话，等它打开再") + what};
}

std::string checked_id(const Request& req) {
  std::string id = req.str("id");
  if (!runtime::valid_conversation_id(id)) throw HttpError{404, "找不到这个对话"};
  return id;
}

Json current_reply(const Bridge& b) {
  Json out = b.conversation->view();
  out["running"] = b.state.busy;
  out["size_hint_kb"] = size_hint_kb();
  return out;
}

asio::awaitable<Response> list(Bridge& b, Request& req) {
  ConversationState& conv = *b.conversation;
  const std::string& current = conv.session.id;
  std::size_t limit = std::min(number_param(req, "limit", DEFAULT_PAGE), MAX_PAGE);
  std::size_t offset = number_param(req, "offset", 0);
  const std::string* q = req.param("q");
  Json rows = Json::array();
  std::size_t total = 0;
  if (q && !text::trim(*q).empty()) {
    std::vector<runtime::ConversationInfo> entries = conv.index.all();
    std::string query = *q;
    // Named, not built inside the co_await: g++ 12 mishandles such a closure.
    auto job = [entries = std::move(entries), query, n = offset + limit]() mutable {
      return runtime::search_conversations(std::move(entries), query, n);
    };
    auto hits = co_await io::run_blocking(std::move(job));
    total = hits.size();
    for (std::size_t i = offset; i < hits.size(); ++i) {
      Json r = row(hits[i].info, current);
      r["snippet"] = hits[i].snippet;
      rows.push_back(std::move(r));
    }
  } else {
    const auto& all = conv.index.all();
    total = all.size();
    for (std::size_t i = offset; i < all.size() && rows.size() < limit; ++i) rows.push_back(row(all[i], current));
  }
  Json out = Json::object();
  out["conversations"] = std::move(rows);
  out["total"] = total;
  out["current"] = current;
  co_return json_reply(out);
}

// A saved conversation can be large (tens of megabytes); reading, parsing and
// drawing it happen on the worker pool, so every route keeps answering meanwhile and
// /local/progress tells the page how far it is. The reply's entries are the JSON text
// made there, not made again here.
asio::awaitable<Response> open_conversation(Bridge& b, Request& req) {
  std::string id = checked_id(req);
  refuse_while_busy(b, "切换对话");
  ConversationState& conv = *b.conversation;
  conv.check(id);
  conv.opening = true;
  struct Opening {
    bool& flag;
    ~Opening() { flag = false; }
  } opening{conv.opening};
  ProgressNote note(b, "conversation_open", "正在打开对话…");
  // Handed back by pointer: the loaded conversation is never copied on the loop.
  std::shared_ptr<ConversationState::Loaded> loaded;
  std::string failure;
  try {
    // Named, not built inside the co_await: g++ 12 mishandles such a closure.
    auto job = [id, report = note.reporter()] {
      return std::make_shared<ConversationState::Loaded>(ConversationState::load(id, report));
    };
    loaded = co_await io::run_blocking(std::move(job));
  } catch (const runtime::RuntimeError_& e) {
    failure = e.message();
  }
  if (!loaded) {
    // Gone or unreadable since the list was made: listed as damaged, never rewritten.
    conv.index.mark_damaged(id);
    throw HttpError{422, "这个对话的文件读不了（" + failure + "），文件原样留着，没有改动。"};
  }
  std::string entries = std::move(loaded->entries);
  // The conversation it replaces may be as large: freed on the pool too.
  auto old = std::make_shared<ConversationState::Loaded>(conv.adopt(std::move(*loaded)));
  asio::post(io::worker_pool(), [old]() mutable { old.reset(); });

  // The members of current_reply, in its order, around the entries' text.
  const runtime::ConversationInfo* info = conv.index.find(conv.session.id);
  Json head = Json::object();
  head["id"] = conv.session.id;
  head["title"] = info ? info->title : "";
  head["size"] = info ? info->size : 0;
  Json tail = Json::object();
  tail["running"] = b.state.busy;
  tail["size_hint_kb"] = size_hint_kb();
  std::string body = dump_compact(head);
  body.pop_back();
  body += ",\"entries\":" + entries + "," + dump_compact(tail).substr(1);
  Response r;
  r.body = std::move(body);
  co_return r;
}

const std::vector<Field> IdIn = {{"id", Field::STRING, true, 1, 64}};
const std::vector<Field> RenameIn = {{"id", Field::STRING, true, 1, 64}, {"title", Field::STRING, true, 1, 100}};
const std::vector<Field> HintIn = {{"kb", Field::STRING, true, 1, 9}};

}  // namespace

void register_conversation_routes(Bridge& b) {
  b.conversation = ConversationState::resume();

  b.add({"GET", "/local/conversations", Guard::TOKEN, {}, {}, [&b](Request& req) { return list(b, req); }});

  b.add({"GET", "/local/conversations/current", Guard::TOKEN, {}, {}, [&b](Request&) -> asio::awaitable<Response> {
           co_return json_reply(current_reply(b));
         }});

  b.add({"POST", "/local/conversations/new", Guard::TOKEN, {}, {}, [&b](Request&) -> asio::awaitable<Response> {
           refuse_while_busy(b, "开新对话");
           b.conversation->start_new();
           co_return json_reply(current_reply(b));
         }});

  b.add({"POST", "/local/conversations/open", Guard::TOKEN, IdIn, {},
         [&b](Request& req) { return open_conversation(b, req); }});

  b.add({"POST", "/local/conversations/rename", Guard::TOKEN, RenameIn, {},
         [&b](Request& req) -> asio::awaitable<Response> {
           std::string id = checked_id(req);
           std::string title = text::trim(req.str("title"));
           if (title.empty()) throw HttpError{422, "名字不能是空的"};
           try {
             b.conversation->index.rename(id, title);
           } catch (const runtime::RuntimeError_& e) {
             throw HttpError{404, e.message()};
           }
           co_return json_reply(Json{{"ok", true}, {"title", title}});
         }});

  b.add({"POST", "/local/conversations/delete", Guard::TOKEN, IdIn, {},
         [&b](Request& req) -> asio::awaitable<Response> {
           std::string id = checked_id(req);
           refuse_while_busy(b, "删除对话");
           ConversationState& conv = *b.conversation;
           bool was_open = conv.session.id == id;
           if (!conv.index.find(id)) {
             // The open conversation before its first prompt is in no list; deleting it
             // starts another, and removes what a task that never saved it may have left.
             if (!was_open) throw HttpError{404, "找不到这个对话"};
             try {
               runtime::remove_conversation_files(id);
             } catch (const std::exception& e) {
               log::print_err(std::string("删除对话失败：") + e.what());
             }
           } else {
             try {
               conv.index.remove(id);
             } catch (const runtime::RuntimeError_& e) {
               throw HttpError{404, e.message()};
             } catch (const std::exception& e) {
               log::print_err(std::string("删除对话失败：") + e.what());
               throw HttpError{500, "删不掉这个对话的文件，请看日志"};
             }
           }
           if (was_open) conv.start_new();
           Json out = current_reply(b);
           out["ok"] = true;
           co_return json_reply(out);
         }});

  b.add({"POST", "/local/conversations/size_hint", Guard::TOKEN, HintIn, {},
         [](Request& req) -> asio::awaitable<Response> {
           std::string kb = text::trim(req.str("kb"));
           if (kb.empty() || kb.find_first_not_of("0123456789") != std::string::npos || std::stoll(kb) < 1)
             throw HttpError{422, "请填一个大于 0 的整数（单位 KB）"};
           Json change = Json::object();
           change["conversation_size_hint_kb"] = std::stoll(kb);
           config::update(change);
           co_return json_reply(Json{{"ok", true}, {"size_hint_kb", std::stoll(kb)}});
         }});
}

}  // namespace orvantis::bridge
