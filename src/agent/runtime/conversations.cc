// The list of conversations.
//
// Listing must not read the conversations: with thousands of them, parsing every
// session file would take seconds. So the list lives in memory and in one small index
// file (title, time, size per conversation). The index is a cache, never the truth: at
// start it is checked against the names in the sessions folder, and only the files it
// does not know (and the one a task may have left changed) are read. A session file
// that cannot be read is kept in the list as damaged, and nothing here writes to it.
#include "agent/runtime/runtime.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "agent/config/config.h"
#include "agent/runtime/conversation_files.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/text.h"

namespace orvantis::runtime {

namespace {

constexpr std::size_t TITLE_CHARS = 40;
constexpr const char* EMPTY_TITLE = "（还没有内容）";
constexpr const char* DAMAGED_TITLE = "（文件已损坏，读不了）";

// Beside the folder, not in it: the start-up sweep for temporaries of interrupted
// writes then reads a folder of a few files, not one of thousands.
stdfs::path index_file() { return config::home_dir() / "conversations.json"; }

stdfs::path index_lock() { return config::home_dir() / "conversations.lock"; }

std::optional<std::pair<long long, long long>> stamp_of(const stdfs::path& p) {
  std::error_code ec;
  stdfs::directory_entry e(p, ec);
  if (ec || !e.is_regular_file(ec)) return std::nullopt;
  long long size = static_cast<long long>(e.file_size(ec));
  long long mtime = e.last_write_time(ec).time_since_epoch().count();
  if (ec) return std::nullopt;
  return std::pair{size, mtime};
}

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

long long to_ms(stdfs::file_time_type t) {
  using namespace std::chrono;
  return duration_cast<milliseconds>(file_clock::to_sys(t).time_since_epoch()).count();
}

std::string title_from_prompt(const std::string& prompt) {
  for (const std::string& line : text::split(prompt, '\n')) {
    std::string t = text::trim(line);
    if (t.empty()) continue;
    return text::char_count(t) > TITLE_CHARS ? text::first_chars(t, TITLE_CHARS) + "…" : t;
  }
  return "";
}


std::string title_from_items(const Json& items) {
  if (!items.is_array()) return "";
  for (const Json& item : items) {
    if (!is_user(item)) continue;
    std::string t = title_from_prompt(content_text(item.value("content", Json())));
    if (!t.empty()) return t;
  }
  return "";
}

// An index entry is an array, [id, title, updated, size, mtime, flags] with flags 1
// titled and 2 damaged: ten thousand of them parse several times faster than objects.
Json to_json(const ConversationInfo& c) {
  return Json::array({c.id, c.title, c.updated, c.size, c.mtime, (c.titled ? 1 : 0) | (c.damaged ? 2 : 0)});
}

std::optional<ConversationInfo> from_json(const Json& j) {
  if (!j.is_array() || j.size() < 6 || !j[0].is_string() || !j[1].is_string()) return std::nullopt;
  ConversationInfo c;
  c.id = j[0].get<std::string>();
  if (!valid_conversation_id(c.id)) return std::nullopt;
  c.title = j[1].get<std::string>();
  c.updated = as_whole_number(j[2]).value_or(0);
  c.size = as_whole_number(j[3]).value_or(0);
  c.mtime = as_whole_number(j[4]).value_or(0);
  long long flags = as_whole_number(j[5]).value_or(0);
  c.titled = flags & 1;
  c.damaged = flags & 2;
  return c;
}

// Reads a session file for what the list needs: its title, or that it is damaged.
void read_session_file(ConversationInfo& c, const stdfs::path& p) {
  std::optional<std::string> bytes = fs::read_file(p);
  std::optional<Json> doc = bytes ? parse_json(*bytes) : std::nullopt;
  c.damaged = !doc || !doc->is_object();
  if (c.damaged) {
    if (!c.titled) c.title = DAMAGED_TITLE;
    return;
  }
  if (!c.titled) {
    std::string t = title_from_items(doc->value("items", Json::array()));
    c.title = t.empty() ? EMPTY_TITLE : t;
  }
}

}  // namespace

bool linked_files(const std::string& id) {
  for (const stdfs::path& p : {config::sessions_dir() / (id + ".json"), display_log_file(id), text_file(id)}) {
    std::error_code ec;
    if (stdfs::is_symlink(stdfs::symlink_status(p, ec))) return true;
  }
  return false;
}

stdfs::path conversations_dir() { return config::home_dir() / "conversations"; }

bool valid_conversation_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '-' || ch == '_';
  });
}

Conversations Conversations::open() {
  Conversations out;
  fs::remove_stale_temporaries(config::home_dir(), [](std::string_view t) { return t == "conversations.json"; });
  std::vector<ConversationInfo> listed;
  bool changed = true;
  out.index_seen_ = stamp_of(index_file());
  std::optional<std::string> bytes = fs::read_file(index_file());
  if (bytes) {
    if (std::optional<Json> doc = parse_json(*bytes); doc && doc->is_object()) {
      changed = false;
      out.current_ = as_text(doc->value("current", Json("")));
      Json list = doc->value("conversations", Json::array());
      if (list.is_array()) {
        listed.reserve(list.size());
        for (const Json& j : list)
          if (auto c = from_json(j)) listed.push_back(std::move(*c));
      }
    }
  }

  // Only this app writes session files, and it brings the index up to date after
  // every task; what can be out of step is a file it has never listed (written by an
  // earlier version, or copied in), a file that is gone, and the conversation that was
  // open when the process ended in the middle of a task. Only those are looked at
  // closely: the folder is read for names, without a status call per file.
  std::unordered_set<std::string> ids;
  std::error_code ec;
  for (stdfs::directory_iterator it(config::sessions_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string file_name = fs::utf8(it->path().filename());
    std::string_view name = file_name;
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    std::string id(name.substr(0, name.size() - 5));
    if (valid_conversation_id(id)) ids.insert(std::move(id));
  }

  // A file's size and time; false when it is not a regular file.
  auto look = [](ConversationInfo& c, bool read_anyway) {
    stdfs::path p = config::sessions_dir() / (c.id + ".json");
    std::error_code sec;
    stdfs::directory_entry e(p, sec);
    if (!sec && linked_files(c.id)) {
      // Another file's name under ours (the configuration, say): listed as damaged, so
      // that it is never opened, saved over or written through.
      c.damaged = true;
      if (!c.titled) c.title = DAMAGED_TITLE;
      return true;
    }
    if (sec || !e.is_regular_file(sec)) return false;
    long long size = static_cast<long long>(e.file_size(sec));
    stdfs::file_time_type t = e.last_write_time(sec);
    if (sec) return false;
    long long mtime = t.time_since_epoch().count();
    if (!read_anyway && size == c.size && mtime == c.mtime) return false;
    c.size = size;
    c.mtime = mtime;
    c.updated = to_ms(t);
    read_session_file(c, p);
    return true;
  };
  out.entries_.reserve(listed.size() + ids.size());
  for (ConversationInfo& c : listed) {
    if (!ids.erase(c.id)) {
      changed = true;  // its file is gone
      continue;
    }
    if (c.id == out.current_ && look(c, false)) changed = true;
    out.entries_.push_back(std::move(c));
  }
  for (const std::string& id : ids) {
    ConversationInfo c;
    c.id = id;
    if (!look(c, true)) continue;
    out.entries_.push_back(std::move(c));
    changed = true;
  }
  // With no index and no sessions there is nothing to record: a first start writes none.
  if (!bytes && out.entries_.empty()) changed = false;
  if (changed) {
    out.sort();
    out.write();
  }
  return out;
}

const ConversationInfo* Conversations::find(const std::string& id) const {
  for (const ConversationInfo& c : entries_)
    if (c.id == id) return &c;
  return nullptr;
}

ConversationInfo& Conversations::entry(const std::string& id) {
  for (ConversationInfo& c : entries_)
    if (c.id == id) return c;
  ConversationInfo c;
  c.id = id;
  entries_.push_back(std::move(c));
  return entries_.back();
}

void Conversations::sort() {
  std::stable_sort(entries_.begin(), entries_.end(), [](const ConversationInfo& a, const ConversationInfo& b) {
    return a.updated != b.updated ? a.updated > b.updated : a.id < b.id;
  });
}

void Conversations::merge_written_elsewhere() {
  auto now = stamp_of(index_file());
  if (!now || now == index_seen_) return;
  std::optional<std::string> bytes = fs::read_file(index_file());
  std::optional<Json> doc = bytes ? parse_json(*bytes) : std::nullopt;
  if (!doc || !doc->is_object() || !doc->contains("conversations") || !(*doc)["conversations"].is_array()) return;
  bool changed = false;
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < entries_.size(); ++i) at.emplace(entries_[i].id, i);
  for (const Json& j : (*doc)["conversations"]) {
    std::optional<ConversationInfo> theirs = from_json(j);
    if (!theirs) continue;
    if (auto it = at.find(theirs->id); it != at.end()) {
      ConversationInfo& ours = entries_[it->second];
      if (theirs->updated > ours.updated) {
        ours = std::move(*theirs);
        changed = true;
      }
      continue;
    }
    // One this program removed is listed there still, but its session file is gone.
    std::error_code ec;
    if (!stdfs::is_regular_file(config::sessions_dir() / (theirs->id + ".json"), ec)) continue;
    entries_.push_back(std::move(*theirs));
    changed = true;
  }
  if (changed) sort();
}

void Conversations::write() {
  try {
    fs::create_dirs(config::home_dir(), 0700);
    fs::FileLock held = fs::FileLock::take(index_lock());
    merge_written_elsewhere();
    Json list = Json::array();
    for (const ConversationInfo& c : entries_) list.push_back(to_json(c));
    Json doc = Json::object();
    doc["current"] = current_;
    doc["conversations"] = std::move(list);
    fs::write_atomic(index_file(), dump_line(doc), 0600);
    index_seen_ = stamp_of(index_file());
  } catch (const std::exception& e) {
    log::print_err(std::string("对话列表写不进去：") + e.what());
  }
}

std::optional<fs::FileLock> claim_conversation(const std::string& id) {
  fs::create_dirs(conversations_dir(), 0700);
  return fs::FileLock::try_take(conversations_dir() / (id + ".lock"));
}

std::optional<FileStamp> session_stamp(const std::string& id) {
  auto s = stamp_of(config::sessions_dir() / (id + ".json"));
  if (!s) return std::nullopt;
  return FileStamp{s->first, s->second};
}

void Conversations::set_current(const std::string& id) {
  if (current_ == id) return;
  // The index keeps the open conversation so that the next start reopens it, and a
  // start reopens only a listed one: moving from one unlisted id (a new conversation
  // with nothing in it yet, or none) to another changes nothing a start would do, so
  // a start that opens a new conversation writes nothing.
  bool was_listed = find(current_) != nullptr;
  current_ = id;
  if (!was_listed && !find(id)) return;
  write();
}

void Conversations::started(const Session& session, const std::string& prompt) {
  ConversationInfo& c = entry(session.id);
  if (!c.titled && (c.title.empty() || c.title == EMPTY_TITLE)) {
    std::string t = title_from_items(session.items);
    c.title = t.empty() ? title_from_prompt(prompt) : t;
    if (c.title.empty()) c.title = EMPTY_TITLE;
  }
  c.updated = std::max(now_ms(), c.updated);
  current_ = session.id;
  sort();
  write();
}

void Conversations::saved(const Session& session) {
  ConversationInfo& c = entry(session.id);
  std::error_code ec;
  stdfs::path p = session.path();
  long long size = static_cast<long long>(stdfs::file_size(p, ec));
  if (ec) return;  // not written (yet): nothing to show for it
  stdfs::file_time_type t = stdfs::last_write_time(p, ec);
  if (ec) return;
  c.size = size;
  c.mtime = t.time_since_epoch().count();
  c.updated = std::max(to_ms(t), c.updated);
  c.damaged = false;
  if (!c.titled) {
    std::string title = title_from_items(session.items);
    c.title = title.empty() ? EMPTY_TITLE : title;
  }
  sort();
  write();
}

void Conversations::rename(const std::string& id, const std::string& title) {
  if (!find(id)) throw RuntimeError_("找不到这个对话");
  ConversationInfo& c = entry(id);
  c.title = title;
  c.titled = true;
  write();
}

void remove_conversation_files(const std::string& id) {
  if (!valid_conversation_id(id)) return;
  // The session file goes last: while it is there the conversation stays listed, so a
  // removal that fails half-way leaves nothing unreachable behind.
  std::optional<stdfs::filesystem_error> failed;
  for (const stdfs::path& p : {display_log_file(id), text_file(id), conversations_dir() / (id + ".lock")}) {
    std::error_code ec;
    stdfs::remove(p, ec);
    if (ec && !failed) failed.emplace("cannot remove file", p, ec);
  }
  if (failed) throw *failed;
  stdfs::remove(config::sessions_dir() / (id + ".json"));
}

void Conversations::remove(const std::string& id) {
  if (!find(id)) throw RuntimeError_("找不到这个对话");
  remove_conversation_files(id);
  std::erase_if(entries_, [&](const ConversationInfo& c) { return c.id == id; });
  if (current_ == id) current_.clear();
  write();
}

void Conversations::mark_damaged(const std::string& id) {
  if (!find(id)) return;
  ConversationInfo& c = entry(id);
  c.damaged = true;
  if (!c.titled) c.title = DAMAGED_TITLE;
  write();
}

}  // namespace orvantis::runtime
