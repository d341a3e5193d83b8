// Programs that keep running. Each one is a child of the process module with three
// coroutines of its own on the loop: two read its outputs into the held text, one waits
// for its end, then ends the rest of its group, so that nothing it started lingers
// unlisted. They hold the entry, not the table: a table that goes first only stops
// hearing about them. Nothing ever kills while a wait is under way; a stop sends the
// group its signals and lets the waiting coroutine reap.
//
// The held text is whole characters of both streams in the order they arrived (a
// character split between two reads waits for its rest), in pieces that remember their
// stream, counted by byte offsets from the program's start. Past PROCESS_KEEP bytes the
// oldest text goes; the offsets go on counting, so a reader that asks from an offset
// no longer held learns how much it missed.
#include "agent/tools/tools.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <csignal>
#include <deque>
#include <fmt/format.h>
#include <regex>

#include "agent/tools/internal.h"
#include "common/text.h"

namespace orvantis::tools {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The start's wait: at most this long (a dev server may take seconds to be ready, and
// its address is what the model wants to hear), at most this long after the first
// output when no address has shown up by then, and, once it listens, at most this long
// for its first output.
constexpr milliseconds START_WAIT{10000};
constexpr milliseconds SETTLE_AFTER_OUTPUT{3000};
constexpr milliseconds OUTPUT_AFTER_LISTEN{1500};
// How long a stopped program has to end on its own before its group is killed.
constexpr milliseconds STOP_GRACE{2000};
// How long output is still read after the program has ended.
constexpr milliseconds EXIT_GRACE{300};
// The least time between two looks for the listening address of one program.
constexpr milliseconds SCAN_EVERY{250};
// Each piece costs this much beyond its text, so that a flood of tiny pieces from
// alternating streams stays inside the bound as well.
constexpr std::size_t PIECE_COST = 64;

bool continuation(unsigned char c) { return c >= 0x80 && c < 0xC0; }

std::size_t open_tail(std::string_view s) {
  std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if (continuation(c)) continue;
    std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The address a page opens for a local listener; empty for one that is not local.
std::string url_for(const platform::Listener& l) {
  const std::string& a = l.address;
  if (a == "0.0.0.0" || a == "::ffff:127.0.0.1" || a.rfind("127.", 0) == 0) return fmt::format("http://127.0.0.1:{}", l.port);
  if (a == "::1" || a == "::") return fmt::format("http://localhost:{}", l.port);
  return "";
}

asio::awaitable<void> pause(milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

struct Processes::Entry {
  std::string id, name, cmd, cwd;
  std::int64_t started_ms = 0;
  Clock::time_point started;
  std::optional<process::Child> child;
  long pid = -1;
  bool sandboxed = false;
  std::vector<std::filesystem::path> writable;

  bool running = true;
  bool stopped = false;  // ended by a stop
  int exit_code = 0;
  Clock::time_point ended_at;
  int open_streams = 2;

  struct Piece {
    bool err;
    std::string text;
  };
  std::deque<Piece> pieces;
  std::uint64_t base = 0;  // offset of the first byte held
  std::uint64_t end = 0;   // offset past the last byte
  std::size_t held = 0;    // text held plus the cost of its pieces
  std::string carry[2];
  std::uint64_t read_to = 0;  // where the model's last read ended
  bool saw_output = false;
  Clock::time_point first_output;

  std::vector<std::string> addresses;
  Clock::time_point last_scan{};

  std::size_t held_text() const { return static_cast<std::size_t>(end - base); }

  void append(bool err, std::string_view bytes) {
    int k = err ? 1 : 0;
    std::string data = std::move(carry[k]);
    carry[k].clear();
    data.append(bytes);
    std::size_t open = open_tail(data);
    carry[k] = data.substr(data.size() - open);
    data.resize(data.size() - open);
    add(err, text::decode_lossy(data));
  }

  void add(bool err, std::string text) {
    if (text.empty()) return;
    if (!saw_output) {
      saw_output = true;
      first_output = Clock::now();
    }
    end += text.size();
    held += text.size();
    if (!pieces.empty() && pieces.back().err == err) {
      pieces.back().text += text;
    } else {
      held += PIECE_COST;
      pieces.push_back({err, std::move(text)});
    }
    while (held > PROCESS_KEEP && !pieces.empty()) {
      std::string& front = pieces.front().text;
      std::size_t excess = held - PROCESS_KEEP;
      if (pieces.size() > 1 && front.size() <= excess) {
        base += front.size();
        held -= front.size() + PIECE_COST;
        pieces.pop_front();
        continue;
      }
      std::size_t cut = std::min(excess, front.size());
      while (cut < front.size() && continuation(static_cast<unsigned char>(front[cut]))) ++cut;
      front.erase(0, cut);
      base += cut;
      held -= cut;
    }
  }

  // The ends of split characters, once nothing more can come.
  void flush_carry() {
    for (int k = 0; k < 2; ++k) {
      std::string rest = std::move(carry[k]);
      carry[k].clear();
      add(k == 1, text::decode_lossy(rest));
    }
  }

  // The held text from `from` on (clamped to what is held), as parts.
  Json parts_from(std::uint64_t from) const {
    Json parts = Json::array();
    std::uint64_t at = base;
    for (const Piece& p : pieces) {
      std::uint64_t next = at + p.text.size();
      if (next > from) {
        std::size_t skip = from > at ? static_cast<std::size_t>(from - at) : 0;
        parts.push_back(Json{{"stream", p.err ? "stderr" : "stdout"}, {"text", p.text.substr(skip)}});
      }
      at = next;
    }
    return parts;
  }

  // Where a read of at most `limit` bytes of the latest text after `since` begins: at
  // a character's start, never before what is held.
  std::uint64_t start_of_read(std::uint64_t since, std::size_t limit) const {
    std::uint64_t from = std::max({since, base, end > limit ? end - limit : 0});
    if (from >= end) return end;
    // Walk to the piece holding `from`, then forward to a character's start.
    std::uint64_t at = base;
    for (const Piece& p : pieces) {
      std::uint64_t next = at + p.text.size();
      if (from < next) {
        std::size_t i = static_cast<std::size_t>(from - at);
        while (i < p.text.size() && continuation(static_cast<unsigned char>(p.text[i]))) ++i;
        return at + i;
      }
      at = next;
    }
    return end;
  }

  std::string text_from(std::uint64_t from) const {
    std::string out;
    for (const Json& part : parts_from(from)) out += part["text"].get<std::string>();
    return out;
  }

  std::string label() const { return name.empty() || name == id ? id : fmt::format("{}（{}）", id, name); }

  std::string state_line() const {
    if (running) return label() + "仍在运行";
    return fmt::format("{}{}，退出码 {}", label(), stopped ? "已被停止" : "已退出", exit_code);
  }

  // Looks for the address it listens on, at most every SCAN_EVERY, while it runs and
  // has none yet.
  void scan() {
    if (!running || !addresses.empty() || pid <= 0) return;
    Clock::time_point now = Clock::now();
    if (now - last_scan < SCAN_EVERY) return;
    last_scan = now;
    if (std::optional<std::vector<platform::Listener>> found = platform::listening_in_group(pid)) {
      for (const platform::Listener& l : *found) {
        std::string url = url_for(l);
        if (!url.empty() && std::find(addresses.begin(), addresses.end(), url) == addresses.end()) addresses.push_back(url);
      }
      return;
    }
    // The system cannot tell: what the program printed about itself.
    static const std::regex LOCAL_URL(R"(https?://(127\.0\.0\.1|localhost|0\.0\.0\.0|\[::1?\]):(\d{1,5}))");
    std::string held_text = text_from(base);
    for (std::sregex_iterator it(held_text.begin(), held_text.end(), LOCAL_URL), stop; it != stop; ++it) {
      std::string host = (*it)[1];
      std::string url = host == "localhost" || host[0] == '[' ? "http://localhost:" + (*it)[2].str()
                                                                : "http://127.0.0.1:" + (*it)[2].str();
      if (std::find(addresses.begin(), addresses.end(), url) == addresses.end()) addresses.push_back(url);
    }
  }

  Json meta() {
    scan();
    Json j = Json::object();
    j["id"] = id;
    j["name"] = name;
    j["cmd"] = cmd;
    j["cwd"] = cwd;
    j["pid"] = pid;
    j["started"] = started_ms;
    Clock::time_point until = running ? Clock::now() : ended_at;
    j["elapsed_ms"] = std::chrono::duration_cast<milliseconds>(until - started).count();
    j["running"] = running;
    j["exit_code"] = running ? Json() : Json(exit_code);
    j["stopped"] = stopped;
    j["address"] = addresses.empty() ? Json() : Json(addresses.front());
    j["addresses"] = addresses;
    j["bytes"] = end;
    j["held"] = held;
    return j;
  }
};

struct Processes::State {
  explicit State(asio::any_io_executor e) : ex(std::move(e)) {}
  asio::any_io_executor ex;
  std::vector<std::shared_ptr<Entry>> entries;  // oldest first
  int next_id = 1;
  int next_listener = 1;
  std::map<int, std::function<void(const Json&)>> listeners;

  void tell(const Json& event) {
    // A listener may go while it hears (a task that ends); a copy keeps the walk safe.
    auto copy = listeners;
    for (auto& [id, hear] : copy) hear(event);
  }

  std::shared_ptr<Entry> find(const std::string& id) const {
    for (const auto& e : entries)
      if (e->id == id) return e;
    return nullptr;
  }

  std::vector<std::shared_ptr<Entry>> running() const {
    std::vector<std::shared_ptr<Entry>> out;
    for (const auto& e : entries)
      if (e->running) out.push_back(e);
    return out;
  }

  std::string running_list() const {
    std::vector<std::string> names;
    for (const auto& e : running()) names.push_back(fmt::format("{}：{}", e->label(), text::first_chars(e->cmd, 80)));
    return names.empty() ? "（没有）" : fmt::format("{}", fmt::join(names, "；"));
  }

  // Ended programs past MAX_PROCESSES are forgotten, the oldest first.
  void prune() {
    std::size_t ended = 0;
    for (const auto& e : entries) ended += e->running ? 0 : 1;
    for (auto it = entries.begin(); ended > MAX_PROCESSES && it != entries.end();) {
      if (!(*it)->running) {
        it = entries.erase(it);
        --ended;
      } else {
        ++it;
      }
    }
  }
};

namespace {

asio::awaitable<void> pump(std::shared_ptr<Processes::Entry> e, bool err) {
  try {
    for (;;) {
      // Two statements, not one conditional: g++ 12 frees the result of a co_await
      // inside ?: twice.
      std::string s;
      if (err) s = co_await e->child->read_err();
      else s = co_await e->child->read_out();
      if (s.empty()) break;
      e->append(err, s);
    }
  } catch (const std::exception&) {
    // A read that fails ends this stream; the program's end is the waiter's to learn.
  }
  if (--e->open_streams == 0) e->flush_carry();
}

asio::awaitable<void> await_end(std::shared_ptr<Processes::Entry> e, std::weak_ptr<Processes::State> owner) {
  int code = 0;
  try {
    code = co_await e->child->wait();
  } catch (const std::exception&) {
    code = e->child->exit_code();
  }
  // What the program left in its group ends with it.
  e->child->end_group();
  e->running = false;
  e->exit_code = code;
  e->ended_at = Clock::now();
  if (auto st = owner.lock()) {
    st->tell(Json{{"type", "process_ended"}, {"id", e->id}, {"name", e->name}, {"exit_code", code}, {"stopped", e->stopped}});
    st->prune();
  }
}

// Waits until the program has ended, for `limit` at most; true when it has.
// (The caller holds the entry. No co_await sits inside a condition here: g++ 12
// destroys the temporaries of such an expression twice.)
asio::awaitable<void> wait_ended(const Processes::Entry& e, milliseconds limit) {
  Clock::time_point until = Clock::now() + limit;
  while (e.running && Clock::now() < until) co_await pause(milliseconds(25));
}

asio::awaitable<void> stop_entry(std::shared_ptr<Processes::Entry> e) {
  if (!e->running) co_return;
  e->stopped = true;
  e->child->signal(SIGTERM);
  co_await wait_ended(*e, STOP_GRACE);
  if (!e->running) co_return;
  e->child->end_group();
  co_await wait_ended(*e, std::chrono::seconds(5));
}

}  // namespace

Processes::Processes(asio::any_io_executor ex) : st_(std::make_shared<State>(std::move(ex))) {}

Processes::~Processes() {
  for (const auto& e : st_->entries) {
    e->stopped = e->stopped || e->running;
    if (e->running) e->child->end_group();
  }
}

int Processes::listen(std::function<void(const Json&)> hear) {
  int id = st_->next_listener++;
  st_->listeners[id] = std::move(hear);
  return id;
}

void Processes::unlisten(int id) { st_->listeners.erase(id); }

asio::awaitable<std::string> Processes::start(const LocalTools& tools, std::string cmd, std::string cwd,
                                              std::string name) {
  process::Spec spec = internal::command_spec(tools, cmd, cwd, false);
  std::vector<std::shared_ptr<Entry>> running = st_->running();
  if (running.size() >= MAX_PROCESSES)
    throw ToolError(fmt::format("后台已经有 {} 个进程在运行，不能再启动新的。先用 stop_process 停掉不再需要的：{}",
                                running.size(), st_->running_list()));

  auto e = std::make_shared<Entry>();
  e->id = fmt::format("p{}", st_->next_id++);
  e->name = text::trim(name).empty() ? text::first_chars(text::trim(cmd), 40) : text::first_chars(text::trim(name), 40);
  e->cmd = cmd;
  e->cwd = fs::utf8(spec.cwd);
  e->sandboxed = spec.sandbox.has_value();
  if (spec.sandbox) e->writable = spec.sandbox->writable;
  e->child.emplace(process::Child::start(st_->ex, spec));
  e->pid = e->child->pid();
  e->started = Clock::now();
  e->started_ms = now_ms();
  st_->entries.push_back(e);
  asio::co_spawn(st_->ex, pump(e, false), asio::detached);
  asio::co_spawn(st_->ex, pump(e, true), asio::detached);
  asio::co_spawn(st_->ex, await_end(e, st_), asio::detached);
  st_->tell(Json{{"type", "process_started"}, {"id", e->id}, {"name", e->name}, {"cmd", e->cmd}});

  // The start: until it ends, listens (and has printed something, or had a moment to),
  // or has had a moment after its first output.
  Clock::time_point until = e->started + START_WAIT;
  std::optional<Clock::time_point> listening;
  for (;;) {
    Clock::time_point now = Clock::now();
    if (!e->running) {
      if (e->open_streams == 0 || now >= e->ended_at + EXIT_GRACE) break;
    } else {
      e->scan();
      if (now >= until) break;
      if (!e->addresses.empty() && !listening) listening = now;
      if (listening && (e->saw_output || now >= *listening + OUTPUT_AFTER_LISTEN)) break;
      if (e->saw_output && now >= e->first_output + SETTLE_AFTER_OUTPUT) break;
    }
    co_await pause(milliseconds(50));
  }

  std::string result = e->running ? fmt::format("已在后台启动 {}，仍在运行。", e->label())
                                  : fmt::format("{}（它没有留在后台）。", e->state_line());
  if (!e->addresses.empty()) result += fmt::format("\n地址：{}", fmt::join(e->addresses, "  "));
  std::uint64_t from = e->start_of_read(0, internal::KEEP_BYTES);
  std::string text = text::first_chars(e->text_from(from), OUTPUT_LIMIT);
  e->read_to = from + text.size();
  if (from > 0) result += fmt::format("\n（前面 {} 字节的输出没有保留）", from);
  result += text.empty() ? "\n（还没有输出）" : "\n输出：\n" + text;
  if (!result.ends_with('\n')) result += '\n';
  if (!e->running && e->exit_code != 0 && e->sandboxed && internal::refused_write(text, ""))
    result += internal::sandbox_refusal_line(e->writable) + "\n";
  if (e->running) result += "用 process_output 看它之后的输出，用 stop_process 停止它。";
  while (result.ends_with('\n')) result.pop_back();
  co_return result;
}

std::string Processes::output(const std::string& id, std::optional<std::uint64_t> since) {
  std::shared_ptr<Entry> e = st_->find(id);
  if (!e) throw ToolError(fmt::format("没有编号为 {} 的后台进程。在运行的：{}", id, st_->running_list()));
  e->scan();
  std::uint64_t want = std::min(since.value_or(e->read_to), e->end);
  std::uint64_t from = e->start_of_read(want, internal::KEEP_BYTES);
  std::string text = e->text_from(from);
  // Of a long stretch, the latest OUTPUT_LIMIT characters.
  std::size_t count = text::char_count(text);
  if (count > OUTPUT_LIMIT) {
    std::size_t drop = 0;
    for (std::size_t n = count - OUTPUT_LIMIT; drop < text.size() && n > 0; --n) {
      ++drop;
      while (drop < text.size() && continuation(static_cast<unsigned char>(text[drop]))) ++drop;
    }
    text.erase(0, drop);
    from += drop;
  }
  e->read_to = e->end;
  std::string result = e->state_line();
  if (!e->addresses.empty()) result += fmt::format("\n地址：{}", fmt::join(e->addresses, "  "));
  if (from > want) result += fmt::format("\n（略过了 {} 字节的输出）", from - want);
  result += text.empty() ? "\n（没有新输出）" : "\n" + text;
  if (!result.ends_with('\n')) result += '\n';
  result += fmt::format("[已读到第 {} 字节]", e->end);
  return result;
}

asio::awaitable<std::string> Processes::stop(std::string id) {
  std::shared_ptr<Entry> e = st_->find(id);
  if (!e) throw ToolError(fmt::format("没有编号为 {} 的后台进程。在运行的：{}", id, st_->running_list()));
  if (!e->running) co_return fmt::format("{} 已经结束了，退出码 {}", e->label(), e->exit_code);
  co_await stop_entry(e);
  if (e->running) co_return fmt::format("{} 没能停下来", e->label());
  co_return fmt::format("已停止 {}，退出码 {}", e->label(), e->exit_code);
}

void Processes::stop_all() {
  for (const auto& e : st_->running()) asio::co_spawn(st_->ex, stop_entry(e), asio::detached);
}

bool Processes::forget(const std::string& id) {
  auto& all = st_->entries;
  auto it = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e->id == id && !e->running; });
  if (it == all.end()) return false;
  all.erase(it);
  return true;
}

Json Processes::list(const std::map<std::string, std::uint64_t>* since) {
  Json out = Json::array();
  for (const auto& e : st_->entries) {
    Json j = e->meta();
    if (since) {
      auto it = since->find(e->id);
      std::uint64_t want = it == since->end() ? 0 : std::min(it->second, e->end);
      std::uint64_t from = e->start_of_read(want, LIVE_BATCH);
      Json output = Json::object();
      output["parts"] = e->parts_from(from);
      output["skipped"] = from - want;
      output["next"] = e->end;
      j["output"] = std::move(output);
    }
    out.push_back(std::move(j));
  }
  return out;
}

std::string Processes::prompt_lines() {
  std::vector<std::shared_ptr<Entry>> running = st_->running();
  if (running.empty()) return "";
  std::string out = "后台进程（仍在运行，用 process_output 看输出，stop_process 停止）：";
  for (const auto& e : running) {
    e->scan();
    auto minutes = std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - e->started).count();
    out += fmt::format("\n- {}：{}（已运行 {} 分钟）", e->label(), text::first_chars(e->cmd, 160), minutes);
    if (!e->addresses.empty()) out += " " + e->addresses.front();
  }
  return out;
}

}  // namespace orvantis::tools
