// A remote server over Streamable HTTP. Every message we send is one POST to the
// server's address; the server answers a request either with one JSON body or with an
// event stream that carries the reply (and, before it, notifications such as progress),
// and takes a notification with 202. The session the server hands out with its answer
// to "initialize" (the Mcp-Session-Id header) and the agreed protocol revision go with
// every later POST; the session is deleted when the connection stops. An event stream
// that breaks before the reply came is picked up again with a GET carrying the last
// event id seen, when the server numbered its events: at once, then after pauses that
// double, a few times at most.
//
// Once the handshake is done a standing GET asks the server for an event stream of its
// own, on which it sends what belongs to no request (a changed tool list, above all).
// A server that offers none answers 405, and that is the end of it. A standing stream
// that ends or breaks is opened again, from the last event id when the server numbered
// its events, after a pause that doubles each time; a few attempts in a row that come
// to nothing end the listening. A stream that carried a message or stayed open a
// while was a good one, and the count starts afresh after it. Stopping ends the
// standing stream first, then deletes the session.
//
// Each POST runs on a thread of its own (libcurl is blocking) and hands what it reads
// to the loop through a mailbox: once the transport is gone the mailbox is closed and
// the thread touches neither the loop nor the inbox again; stopping ends its exchange
// at once. The trust store and proxies are those of every HTTPS exchange of the program.
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/mcp/inbox.h"
#include "agent/mcp/internal.h"
#include "agent/mcp/lines.h"
#include "agent/mcp/transport.h"
#include "common/io.h"
#include "common/readable.h"
#include "common/text.h"
#include "net/transport.h"

namespace orvantis::mcp::detail {
namespace {

namespace transport = net::transport;

std::string host_of(std::string_view url);
bool loopback(const std::string& host);

// How many times a broken event stream is resumed before the request fails.
constexpr int MAX_RESUMES = 5;
// Deleting the session at stop: a short courtesy, not worth a long wait.
constexpr std::chrono::seconds DELETE_LIMIT{5};
// Attempts in a row at the standing stream that come to nothing before we stop trying.
constexpr int STANDING_ATTEMPTS = 5;
// A standing stream open this long was a good one, even when it stayed silent.
constexpr std::chrono::seconds STANDING_STEADY{10};
// The standing stream is silent by nature: only a very long silence ends it, and it is
// then opened again.
constexpr transport::Duration STANDING_IDLE{std::chrono::hours(1)};
// How long a stop waits for the standing stream's exchange to end before the DELETE.
constexpr std::chrono::seconds STANDING_CLOSE{2};
// How long a stop waits for notifications still on their way (a cancelled call's,
// above all) before it ends every exchange.
constexpr std::chrono::seconds NOTICE_LIMIT{3};

// What the exchange threads share with the loop side.
struct Link {
  std::string name, url;
  std::vector<std::string> headers;   // the entry's own, "Name: value"
  transport::Duration limit{60'000};
  std::size_t max_body = MAX_LINE;
  bool direct = false;          // a server on this machine: no proxy in between
  transport::Duration backoff{1'000};   // first pause before a broken stream is resumed

  std::mutex mutex;
  asio::any_io_executor ex;
  std::weak_ptr<Inbox> inbox;   // the loop's; reached only through a post to `ex`
  bool open = true;
  bool closing = false;         // stopping: no new exchange but the DELETE
  bool listening = false;       // the standing stream is wanted
  bool standing = false;        // its thread runs
  int notices = 0;              // notifications being sent
  std::condition_variable changed;   // `closing`, `listening`, `standing` or `notices` changed
  std::string session;          // Mcp-Session-Id, once the server gave one
  std::string version;          // the agreed revision, once agreed
  std::vector<std::shared_ptr<transport::Stopper>> running;

  void deliver(Incoming item) {
    std::lock_guard lock(mutex);
    if (!open) return;
    asio::post(ex, [in = inbox, item = std::move(item)]() mutable {
      if (std::shared_ptr<Inbox> i = in.lock()) i->push(std::move(item));
    });
  }
  // Waits `d` unless the connection stops first; false when it did.
  bool pause(transport::Duration d) {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, d, [&] { return !open || closing; });
  }
  // A request to the server with the headers every request carries.
  transport::Request request(const char* method) {
    transport::Request req;
    req.method = method;
    req.url = url;
    req.headers = request_headers();
    req.direct = direct;
    req.connect_timeout = req.idle_timeout = limit;
    return req;
  }
  std::vector<std::string> request_headers() {
    std::vector<std::string> h = headers;
    std::lock_guard lock(mutex);
    if (!session.empty()) h.push_back("Mcp-Session-Id: " + session);
    if (!version.empty()) h.push_back("MCP-Protocol-Version: " + version);
    return h;
  }
};

std::string failure_text(const Link& link, const transport::Failure& f) {
  if (f.kind == "TimeoutError") return link.name + " 响应超时（" + f.text + "）";
  std::string why = f.cause ? readable::explain(*f.cause, f.text) : f.text;
  if (f.phase == transport::Failure::CONNECT) return link.name + " 连不上：" + why;
  return link.name + " 的连接断了：" + why;
}

bool is_reply_to(const Json& msg, const Json& id) {
  const Json* got = member(msg, "id");
  return got && *got == id && (msg.contains("result") || msg.contains("error"));
}

// One exchange (the POST, or a GET resuming its stream) and what it read.
struct Reading {
  int status = 0;
  std::string type;   // Content-Type, lower case, without parameters
  std::string body;   // a JSON reply's body
  EventParser events;
  bool replied = false;
  bool messages = false;   // an event carried a message
  bool too_long = false;
};

// Runs one exchange, handing the messages of an event stream to the loop as they come.
// `standing` marks the standing stream's exchange, which a stop ends before any other.
std::optional<transport::Failure> run(Link& link, transport::Request req, const Json& id, Reading& r,
                                      bool standing = false) {
  auto stopper = std::make_shared<transport::Stopper>();
  {
    std::lock_guard lock(link.mutex);
    if (!link.open || link.closing || (standing && !link.listening))
      return transport::Failure{transport::Failure::STOPPED, false, "Stopped", ""};
    link.running.push_back(stopper);
  }
  bool initialize = false;
  transport::Receiver rx;
  rx.on_status = [&](int status, std::string_view, std::string_view type) {
    r.status = status;
    std::string t = text::to_lower_ascii(type);
    r.type = text::trim(t.substr(0, t.find(';')));
  };
  rx.on_header = [&](std::string_view name, std::string_view value) {
    if (text::to_lower_ascii(name) != "mcp-session-id" || value.empty()) return;
    std::lock_guard lock(link.mutex);
    if (link.session.empty() || initialize) link.session = std::string(value);
  };
  initialize = req.body && req.body->find("\"initialize\"") != std::string::npos;
  rx.on_body = [&](std::string_view bytes) {
    if (r.status >= 200 && r.status < 300 && r.type == "text/event-stream") {
      for (EventParser::Event& e : r.events.add(bytes, link.max_body)) {
        std::optional<Json> msg = parse_json(text::decode_lossy(e.data));
        if (!msg) continue;  // an event without a message (a priming event, a comment)
        std::vector<Json> msgs;
        if (msg->is_array()) msgs.assign(msg->begin(), msg->end());
        else msgs.push_back(std::move(*msg));
        for (Json& m : msgs) {
          if (!m.is_object()) continue;
          if (!id.is_null() && is_reply_to(m, id)) r.replied = true;
          r.messages = true;
          link.deliver({Incoming::MESSAGE, std::move(m)});
        }
      }
    } else if (r.body.size() + bytes.size() > link.max_body) {
      r.too_long = true;
    } else {
      r.body += bytes;
    }
  };
  std::optional<transport::Failure> f = transport::perform(req, rx, stopper.get());
  std::lock_guard lock(link.mutex);
  std::erase(link.running, stopper);
  return f;
}

// The thread of one POST: the exchange, its resumptions, and what the loop must hear.
void post(std::shared_ptr<Link> link, std::string body, Json id);

void post_thread(std::shared_ptr<Link> link, std::string body, Json id) {
  // A notification counts as on its way until its exchange is over, however it ends.
  struct Sent {
    Link* link;
    ~Sent() {
      if (!link) return;
      std::lock_guard lock(link->mutex);
      --link->notices;
      link->changed.notify_all();
    }
  } sent{id.is_null() ? link.get() : nullptr};
  post(link, std::move(body), std::move(id));
}

void post(std::shared_ptr<Link> link, std::string body, Json id) {
  auto fail = [&](std::string text, bool foreign = false) {
    if (!id.is_null()) link->deliver({Incoming::FAILURE, {}, id, std::move(text), foreign});
  };
  transport::Request req = link->request("POST");
  req.headers.push_back("Content-Type: application/json");
  req.headers.push_back("Accept: application/json, text/event-stream");
  req.body = std::move(body);

  Reading r;
  std::optional<transport::Failure> f = run(*link, req, id, r);
  for (int resumed = 0; r.type == "text/event-stream" && !r.replied && !id.is_null(); ++resumed) {
    if (f && f->phase == transport::Failure::STOPPED) return;
    if (r.events.last_id().empty() || resumed == MAX_RESUMES) {
      fail(link->name + " 的事件流中断了，没有收到回复" + (f ? "（" + f->text + "）" : std::string()));
      return;
    }
    // At once the first time, then after a pause that doubles each time.
    if (resumed > 0 && !link->pause(link->backoff * (1LL << (resumed - 1)))) return;
    transport::Request get = link->request("GET");
    get.headers.push_back("Accept: text/event-stream");
    get.headers.push_back("Last-Event-ID: " + r.events.last_id());
    Reading again;
    std::string last = r.events.last_id();
    f = run(*link, get, id, again);
    if (f && f->phase == transport::Failure::STOPPED) return;
    if (again.status == 0) continue;   // the server was not reached: again from the same event
    if (again.status != 200 || again.type != "text/event-stream") {
      fail(link->name + " 的事件流中断了，续传被拒绝（HTTP " + std::to_string(again.status) + "）");
      return;
    }
    // A resumed stream that numbers nothing new still resumes from where we were.
    if (again.events.last_id().empty()) again.events.add("id: " + last + "\n\n", link->max_body);
    r = std::move(again);
  }
  if (f) {
    if (f->phase != transport::Failure::STOPPED) fail(failure_text(*link, *f));
    return;
  }
  if (r.status == 202 || r.status == 204 || r.type == "text/event-stream") return;
  if (r.status >= 300) {
    std::string detail;
    if (std::optional<Json> v = parse_json(text::decode_lossy(r.body)); v && v->is_object()) {
      if (const Json* e = member(*v, "error"); e && e->is_object() && e->contains("message"))
        detail = "：" + as_text((*e)["message"]);
    }
    bool in_session;
    {
      std::lock_guard lock(link->mutex);
      in_session = !link->session.empty();
    }
    if (r.status == 404 && in_session)
      return fail(link->name + " 的会话已失效（HTTP 404）");
    return fail(link->name + " 拒绝了请求（HTTP " + std::to_string(r.status) + "）" + detail);
  }
  if (r.too_long) return fail(link->name + " 的回复太长（超过 " + std::to_string(link->max_body) + " 字节）");
  if (id.is_null()) return;
  if (r.type != "application/json")
    return fail(link->name + " 返回了看不懂的内容（Content-Type: " + (r.type.empty() ? "无" : r.type) + "）");
  std::optional<Json> v = parse_json(text::decode_lossy(r.body));
  if (!v || !(v->is_object() || v->is_array())) return fail(link->name + " 返回的内容不是 JSON 消息");
  std::vector<Json> msgs;
  if (v->is_array()) msgs.assign(v->begin(), v->end());
  else msgs.push_back(std::move(*v));
  for (Json& m : msgs) {
    if (m.is_object()) link->deliver({Incoming::MESSAGE, std::move(m)});
  }
}

// The thread of the standing stream, until the server offers none, the attempts run
// out, or the connection stops.
void standing_thread(std::shared_ptr<Link> link) {
  std::string last_id;
  int failed = 0;
  for (;;) {
    transport::Request get = link->request("GET");
    get.headers.push_back("Accept: text/event-stream");
    if (!last_id.empty()) get.headers.push_back("Last-Event-ID: " + last_id);
    get.idle_timeout = STANDING_IDLE;
    Reading r;
    auto began = std::chrono::steady_clock::now();
    std::optional<transport::Failure> f = run(*link, get, nullptr, r, true);
    if (f && f->phase == transport::Failure::STOPPED) break;
    bool streamed = r.status == 200 && r.type == "text/event-stream";
    // Any other answer is the server's word that there is no stream for us (405 when
    // it offers none at all); asking again would not change it.
    if (!f && !streamed) break;
    if (f && f->phase == transport::Failure::EXCHANGE && r.status != 0 && !streamed) break;
    if (!r.events.last_id().empty()) last_id = r.events.last_id();
    bool good = streamed && (r.messages || std::chrono::steady_clock::now() - began >= STANDING_STEADY);
    failed = good ? 0 : failed + 1;
    if (failed >= STANDING_ATTEMPTS) break;
    transport::Duration pause = link->backoff * (1LL << (failed > 0 ? failed - 1 : 0));
    std::unique_lock lock(link->mutex);
    if (link->changed.wait_for(lock, pause, [&] { return !link->open || link->closing || !link->listening; })) break;
  }
  std::lock_guard lock(link->mutex);
  link->standing = false;
  link->changed.notify_all();
}

transport::Duration millis(double seconds) {
  double ms = seconds > 0 ? seconds * 1000 : 1;
  return transport::Duration(static_cast<long long>(std::min(ms, 1e10)));
}

class Http final : public Transport {
 public:
  Http(std::string name, std::string url, const std::vector<std::pair<std::string, std::string>>& headers,
       double timeout, Limits limits)
      : link_(std::make_shared<Link>()), inbox_(std::make_shared<Inbox>()), limits_(limits) {
    link_->name = std::move(name);
    link_->url = std::move(url);
    for (const auto& [k, v] : headers) link_->headers.push_back(k + ": " + v);
    link_->limit = millis(timeout);
    link_->max_body = limits.max_line;
    link_->direct = loopback(text::to_lower_ascii(host_of(link_->url)));
    link_->backoff = limits.resume_backoff;
    link_->inbox = inbox_;
  }
  ~Http() override { abandon(); }

  asio::awaitable<void> open() override {
    if (std::optional<std::string> problem = address_problem(link_->url)) throw MCPError(link_->name + "：" + *problem);
    for (const std::string& h : link_->headers) {
      if (h.find_first_of("\r\n") != std::string::npos) throw MCPError(link_->name + " 的 headers 里有换行符");
    }
    std::lock_guard lock(link_->mutex);
    link_->ex = co_await asio::this_coro::executor;
  }

  asio::awaitable<void> send(std::string line, Json id) override {
    {
      std::lock_guard lock(link_->mutex);
      if (!link_->open || !link_->ex) throw MCPError(link_->name + " 已经断开");
      if (id.is_null()) ++link_->notices;
    }
    std::thread(post_thread, link_, std::move(line), std::move(id)).detach();
    co_return;
  }

  asio::awaitable<std::optional<Incoming>> receive(std::chrono::steady_clock::duration limit) override {
    return inbox_->take(limit);
  }
  std::optional<Incoming> poll() override { return inbox_->poll(); }

  void agreed(std::string version) override {
    std::lock_guard lock(link_->mutex);
    link_->version = std::move(version);
  }

  void listen() override {
    std::lock_guard lock(link_->mutex);
    if (!link_->open || !link_->ex || link_->listening) return;
    link_->listening = link_->standing = true;
    std::thread(standing_thread, link_).detach();
  }

  asio::awaitable<void> close() override {
    inbox_->idle();
    bool waiting;
    {
      std::lock_guard lock(link_->mutex);
      waiting = link_->notices > 0;
    }
    if (waiting) {
      // A notification on its way (that a call is cancelled) reaches the server first.
      auto sent = [link = link_] {
        std::unique_lock lock(link->mutex);
        return link->changed.wait_for(lock, NOTICE_LIMIT, [&] { return link->notices == 0; });
      };
      co_await io::run_blocking(std::move(sent));
    }
    std::string session;
    bool standing;
    {
      std::lock_guard lock(link_->mutex);
      session = link_->session;
      link_->closing = true;
      link_->listening = false;
      standing = link_->standing;
    }
    link_->changed.notify_all();
    stop_all();
    if (standing) {
      // The standing stream ends before the session does; its exchange stops at once.
      auto ended = [link = link_] {
        std::unique_lock lock(link->mutex);
        return link->changed.wait_for(lock, STANDING_CLOSE, [&] { return !link->standing; });
      };
      co_await io::run_blocking(std::move(ended));
    }
    if (session.empty()) co_return;
    transport::Request req = link_->request("DELETE");
    req.connect_timeout = req.idle_timeout = std::min<transport::Duration>(link_->limit, DELETE_LIMIT);
    // A server that does not let clients end sessions answers 405; either way we are done.
    // Named: g++ 12 mishandles closures built inside a co_await expression.
    auto erase = [req] { return transport::perform(req, transport::Receiver{}).has_value(); };
    co_await io::run_blocking(std::move(erase));
  }

  void abandon() override {
    inbox_->idle();
    {
      std::lock_guard lock(link_->mutex);
      link_->open = false;
      link_->listening = false;
    }
    link_->changed.notify_all();
    stop_all();
  }

 private:
  void stop_all() {
    std::vector<std::shared_ptr<transport::Stopper>> running;
    {
      std::lock_guard lock(link_->mutex);
      running = link_->running;
    }
    for (const auto& s : running) s->request();
  }

  std::shared_ptr<Link> link_;
  std::shared_ptr<Inbox> inbox_;
  Limits limits_;
};

std::string host_of(std::string_view url) {
  std::size_t start = url.find("://");
  std::string_view rest = start == std::string_view::npos ? url : url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

bool loopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace
}  // namespace orvantis::mcp::detail

namespace orvantis::mcp {

std::optional<std::string> address_problem(const std::string& url) {
  using detail::host_of;
  using detail::loopback;
  std::string lower = text::to_lower_ascii(url);
  if (lower.starts_with("https://")) {
    if (host_of(url).empty()) return "地址里没有主机名：" + url;
    return std::nullopt;
  }
  if (!lower.starts_with("http://")) return "地址要以 https:// 开头：" + url;
  if (!loopback(text::to_lower_ascii(host_of(url))))
    return "明文 http:// 只能连本机（127.0.0.1、localhost），远程服务请用 https://：" + url;
  return std::nullopt;
}

}  // namespace orvantis::mcp

namespace orvantis::mcp::detail {

std::unique_ptr<Transport> http_transport(const std::string& name, const std::string& url,
                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                          double timeout, const Limits& limits) {
  return std::make_unique<Http>(name, url, headers, timeout, limits);
}

}  // namespace orvantis::mcp::detail
