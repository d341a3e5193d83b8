// Start-up of the bridge. The port is taken first, so that a page or launcher
// connecting while the rest starts (a first start writes the settings to disk, which
// can take longer than everything else together) waits in the queue instead of being
// refused. Nothing is read from a connection before every step has succeeded; a
// failure (the port cannot be bound, the configuration cannot be written, the default
// workspace cannot be created) closes the port again, unanswered, and ends `serve`.
#include "agent/bridge/bridge.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <future>
#include <mutex>
#include <fmt/format.h>

#include "agent/bridge/conversation.h"
#include "agent/bridge/server.h"
#include "agent/config/config.h"
#include "agent/webui/page.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/process.h"
#include "common/random.h"
#include "common/text.h"
#include "platform/platform.h"

namespace orvantis::bridge {

const ApprovalMode APPROVAL_MODES[3] = {
    {"always", "每次询问", "每个改动操作都停下来问你。最安全，但复杂任务会比较啰嗦。", "none"},
    {"smart", "智能审批",
     "读文件不问；同一类改动在一个任务里只问一次；删除、sudo、覆盖系统文件这类危险操作仍然每次都问。", "low"},
    {"auto", "全部自动", "什么都不问，AI 想做什么就做什么。省事，但出错时可能来不及拦。", "high"},
};

const ApprovalMode* find_mode(std::string_view id) {
  for (const ApprovalMode& m : APPROVAL_MODES)
    if (id == m.id) return &m;
  return nullptr;
}

stdfs::path default_workspace() { return fs::user_home() / "Documents" / "Orvantis"; }

stdfs::path _expand(std::string_view text) {
  stdfs::path p = fs::expand_tilde(text);
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(p, ec);
  if (ec) abs = p;
  stdfs::path resolved = stdfs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : resolved;
}

stdfs::path _resolve_workspace(const Json& cfg) {
  std::string saved = config::text(cfg, "assistant_workspace");
  if (!saved.empty()) {
    stdfs::path p = fs::expand_tilde(saved);
    std::error_code ec;
    if (stdfs::is_directory(p, ec)) {
      stdfs::path c = stdfs::canonical(stdfs::absolute(p), ec);
      if (!ec) return c;
    }
  }
  stdfs::path d = default_workspace();
  fs::create_dirs(d);
  return d;
}

bool token_matches(const Bridge& b, std::string_view given) {
  const std::string& want = b.token;
  // Constant time for equal lengths; the token's length is no secret.
  if (given.size() != want.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < want.size(); ++i)
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(want[i]);
  return diff == 0;
}

Bridge::Bridge() = default;
Bridge::~Bridge() = default;

void Bridge::stop() {
  if (server) server->stop();
  if (preview) preview->stop();
  if (processes) processes->stop_all();
}

namespace {

void register_page_route(Bridge& b) {
  b.add({"GET", "/", Guard::NONE, {}, {}, [&b](Request&) -> asio::awaitable<Response> {
           std::string page(webui::page_html());
           static constexpr std::string_view placeholder = "__LOCAL_TOKEN__";
           for (std::size_t at = page.find(placeholder); at != std::string::npos;
                at = page.find(placeholder, at + b.token.size()))
             page.replace(at, placeholder.size(), b.token);
           Response r;
           r.content_type = "text/html; charset=utf-8";
           r.headers.emplace_back("Cache-Control", "no-store");
           r.headers.emplace_back("Referrer-Policy", "no-referrer");
           r.body = std::move(page);
           co_return r;
         }});
}

std::vector<std::string> allowed_origins(int port) {
  std::vector<std::string> out;
  if (auto env = platform::get_env("ORVANTIS_ALLOW_ORIGIN")) {
    for (const std::string& piece : text::split(*env, ',')) {
      std::string o = text::trim(piece);
      if (!o.empty()) out.push_back(o);
    }
  }
  if (out.empty()) out = {fmt::format("http://127.0.0.1:{}", port), fmt::format("http://localhost:{}", port)};
  return out;
}

// Under Termux the system ends background processes unless a wake lock is held.
asio::awaitable<void> wake_lock() {
  if (fs::which("termux-wake-lock").empty()) co_return;
  try {
    process::Spec spec;
    spec.argv = {"termux-wake-lock"};
    spec.capture_output = false;
    co_await process::run(spec, std::chrono::seconds(5));
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
  }
}

}  // namespace

asio::awaitable<std::shared_ptr<Bridge>> start(ServeOptions opts) {
  auto b = std::make_shared<Bridge>();
  b->ex = co_await asio::this_coro::executor;
  b->port = opts.port;
  b->server = std::make_unique<HttpServer>(*b, bridge_front(*b));
  b->server->bind(opts.port);

  config::remove_stale_temporaries();
  Json cfg = config::load();
  b->token = config::text(cfg, "bridge_token");
  if (b->token.empty()) {
    b->token = random::base64url(random::secure_bytes(24));
    Json change = Json::object();
    change["bridge_token"] = b->token;
    config::update(change);
  }

  std::string server = opts.default_server;
  if (server.empty()) {
    server = platform::get_env("ORVANTIS_DEFAULT_SERVER").value_or("");
  }
  b->default_server = text::trim(server);
  b->allowed_origins = allowed_origins(opts.port);
  b->permissions = opts.full_access ? "full" : config::text(cfg, "permissions");

  b->state.workspace = opts.workspace ? _expand(*opts.workspace) : _resolve_workspace(cfg);
  std::string mode = config::text(cfg, "approval_mode");
  if (!opts.approve) mode = "auto";
  else if (mode.empty() || !find_mode(mode)) mode = "always";
  b->state.mode = mode;

  b->processes = std::make_shared<tools::Processes>(b->ex);
  register_page_route(*b);
  register_info_routes(*b);
  register_account_routes(*b);
  register_conversation_routes(*b);
  register_task_routes(*b);
  register_file_routes(*b);
  register_ext_routes(*b);
  register_sandbox_routes(*b);
  register_undo_routes(*b);
  register_process_routes(*b);

  std::string url = fmt::format("http://127.0.0.1:{}/", opts.port);
  co_await wake_lock();
  if (opts.open_browser) schedule_open_window(url);

  // The account is read from the settings loaded above: adding the token changed
  // nothing of it.
  const Json& now = cfg;
  std::string lines = "\n";
  lines += fmt::format("  界面：{}\n", url);
  std::string cfg_server = config::text(now, "server");
  if (!cfg_server.empty())
    lines += fmt::format("  账号：{} @ {}\n", config::text(now, "email"), cfg_server);
  else
    lines += "  账号：还没配置 —— 打开界面填一次就行\n";
  lines += fmt::format("  工作目录：{}\n", fs::utf8(b->state.workspace));
  lines += fmt::format("  权限：{}\n", b->permissions == "full" ? "完全访问" : "受限（仅工作目录）");
  lines += fmt::format("  审批：{}\n", find_mode(b->state.mode)->label);
  lines += "  关掉这个窗口或者按 Ctrl+C 停止。\n";
  log::print(lines);

  // The preview listens before the first request is read, so that /local/info can
  // name it from the first request.
  start_preview(*b);
  b->server->accept();
  co_return b;
}

namespace {

// The bridge that `serve` runs, for the way out on another thread. The loop it runs on
// outlives the record: `serve` clears it before its loop goes.
struct Serving {
  std::mutex lock;
  std::shared_ptr<Bridge> bridge;
};
Serving& serving() {
  static Serving* s = new Serving;  // never destroyed: the way out may still look
  return *s;
}

}  // namespace

int serve(const ServeOptions& opts) {
  asio::io_context io;
  std::shared_ptr<Bridge> bridge;
  struct Forget {
    ~Forget() {
      std::lock_guard g(serving().lock);
      serving().bridge.reset();
    }
  } forget;
  // A failed start rethrows out of run(): the bridge never listened.
  asio::co_spawn(io, start(opts), [&](std::exception_ptr e, std::shared_ptr<Bridge> b) {
    if (e) std::rethrow_exception(e);
    bridge = std::move(b);
    {
      std::lock_guard g(serving().lock);
      serving().bridge = bridge;
    }
    if (opts.on_listening) opts.on_listening();
  });
  io.run();
  return 0;
}

bool wind_down(std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> saved = done->get_future();
  {
    std::lock_guard g(serving().lock);
    std::shared_ptr<Bridge> b = serving().bridge;
    if (!b) return true;  // not started, or ended: no task runs
    asio::post(b->ex, [b, done] { end_task(*b, [done] { done->set_value(); }); });
  }
  return saved.wait_for(limit) == std::future_status::ready;
}

}  // namespace orvantis::bridge
