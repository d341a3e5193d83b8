// The process entry. It reads like the start sequence it is: log, configuration, port,
// the bridge on its own thread, wait for it, then the status window (or a windowless
// wait). Every failure to start is reported twice — a log line and a system error box —
// because a windowed program has no console the user could look at. A bridge that has
// already failed is reported at once rather than after the whole wait, and Ctrl+C and
// a terminate request are honoured from the first step on. Every way out ends the
// commands, file runs and MCP servers the app started, so none outlives it.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>

#include "agent/bridge/bridge.h"
#include "agent/config/config.h"
#include "cli/cli.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/process.h"
#include "deskrun/launch.h"
#include "deskrun/opener.h"
#include "deskrun/window.h"
#include "platform/platform.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace orvantis;

struct Launch {
  std::filesystem::path log_file;
  int port = 0;
  std::string url;
  std::string default_server;
};

// What the bridge thread tells the launcher; each flag is set once.
struct BridgeProgress {
  std::atomic<bool> listening{false};
  std::atomic<bool> ended{false};  // `serve` returned or failed
};

void run_bridge(int port, std::string default_server, std::shared_ptr<BridgeProgress> progress) {
  platform::set_thread_name("bridge");
  try {
    bridge::ServeOptions opts;
    opts.port = port;
    opts.open_browser = false;
    opts.default_server = std::move(default_server);
    opts.on_listening = [progress] { progress->listening = true; };
    bridge::serve(opts);
  } catch (const std::exception& e) {
    log::print(fmt::format("服务退出：{}", describe(e)));
  }
  progress->ended = true;
}

// True when SIGINT or SIGTERM arrived within `limit` (both are blocked in every thread
// and taken here).
bool interrupted_within(std::chrono::milliseconds limit) {
  int sig = platform::wait_for_signal({SIGINT, SIGTERM}, limit);
  return sig == SIGINT || sig == SIGTERM;
}

// Waits until the process is interrupted (Ctrl+C or a terminate signal), in steps of
// `step` seconds as the windowless modes do.
void wait_for_interrupt(int step) {
  while (!interrupted_within(std::chrono::seconds(step))) {
  }
}

// The way out: the running task is ended as a stop ends it, so that what the page was
// shown is saved (a moment, and never more than two seconds); then the children the app
// started are killed, and the process ends at once. Exit handlers are not run: the
// bridge thread, woken by its children's ends, would go on working alongside them.
void wind_down() {
  if (!bridge::wind_down(std::chrono::seconds(2))) log::print_err("退出时任务没能及时停下，最后一段可能没有保存。");
}

[[noreturn]] void quit_now() {
  wind_down();
  process::kill_all_children();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  std::_Exit(0);
}

enum class Start { UP, FAILED, INTERRUPTED };

// The launcher's wait for the bridge: up once it listens; failed at once when `serve`
// has ended, or after `limit` when it is still starting. The bridge's own word decides
// rather than a probe of the port, which any other program listening there would answer.
// It is looked at every few milliseconds: a start takes about ten, and the window (or
// the headless notice) follows the moment it is up.
Start wait_for_bridge(const BridgeProgress& progress, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (progress.listening) return Start::UP;
    if (progress.ended || std::chrono::steady_clock::now() >= deadline) return Start::FAILED;
    if (interrupted_within(std::chrono::milliseconds(5))) return Start::INTERRUPTED;
  }
}

// Another app runs on this home folder: its page is opened instead, and this launch ends.
int hand_over(const std::filesystem::path& home) {
  std::optional<std::string> url = deskrun::running_url(home, std::chrono::seconds(30));
  if (!url) {
    log::print("这个数据文件夹已经有一个助手在运行，但它还没有启动好。请稍后再打开一次。");
    return 1;
  }
  deskrun::open_default(*url);
  log::print(fmt::format("助手已经在运行：{}，已打开它的界面，这次启动不再另开一个。", *url));
  return 0;
}

int run() {
  Launch launch;
  launch.log_file = deskrun::setup_logging("assistant");
  log::print("正在启动 Orvantis 助手…");

  // One app per home folder, held until the process ends. A home where not even the
  // lock can be made goes on to the start, which says what is wrong with it.
  std::optional<fs::FileLock> home_lock;
  try {
    home_lock = deskrun::claim_home(config::home_dir());
    if (!home_lock) return hand_over(config::home_dir());
  } catch (const std::exception& e) {
    log::print_err(fmt::format("数据文件夹加不了锁：{}", e.what()));
  }

  Json cfg;
  try {
    cfg = config::load();
  } catch (const std::exception& e) {
    log::print(fmt::format("载入失败：{}", describe(e)));
    deskrun::alert("启动失败", fmt::format("载入本地助手时出错：{}", e.what()));
    return 1;
  }

  long long preferred = config::whole(cfg, "bridge_port", 8765);
  if (preferred < 1 || preferred > 65535 - 40) preferred = 8765;
  launch.port = deskrun::pick_port(static_cast<int>(preferred), 40);
  launch.url = fmt::format("http://127.0.0.1:{}", launch.port);

  launch.default_server = deskrun::preset_default_server();
  if (!launch.default_server.empty()) log::print(fmt::format("已预置服务器地址：{}", launch.default_server));

  auto progress = std::make_shared<BridgeProgress>();
  std::thread(run_bridge, launch.port, launch.default_server, progress).detach();

  Start start = wait_for_bridge(*progress, std::chrono::seconds(30));
  if (start == Start::INTERRUPTED) {
    log::print("启动中收到退出信号，已停止。");
    quit_now();
  }
  if (start == Start::FAILED) {
    log::print("服务在 30 秒内没有起来。");
    deskrun::alert("Orvantis 启动失败",
                   fmt::format("本地服务没能启动。\n\n详情见日志：\n{}", fs::utf8(launch.log_file)));
    return 1;
  }
  log::print(fmt::format("已启动：{}", launch.url));
  deskrun::note_running(config::home_dir(), launch.url + "/");

  if (deskrun::headless()) {
    log::print(fmt::format("[无头模式] 助手正在运行 {}", launch.url));
    log::print("[无头模式] 服务运行中，按 Ctrl+C 退出。");
    wait_for_interrupt(60);
    quit_now();
  }

  deskrun::WindowOptions window;
  window.title = "Orvantis 助手";
  window.headline = "助手正在运行";
  window.url = launch.url;
  window.log_file = launch.log_file;
  window.buttons = {{"打开界面", launch.url}, {"退出", ""}};
  window.note = deskrun::closing_note();
  window.open_first = launch.url;
  window.on_quit = [] {
    wind_down();
    process::kill_all_children();
  };
  if (auto unavailable = deskrun::run_status_window(window)) {
    log::print(fmt::format("窗口不可用（{}），改为无窗口运行。", *unavailable));
    wait_for_interrupt(3600);
    quit_now();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Interrupts are held for the main thread's wait from here on, and writes to a peer or
  // console that went away fail as errors instead of ending the process.
  orvantis::platform::prepare_process();
  // The command line's own commands run before anything of the app is made (no log, no
  // folders, no lock of the home). Their way out is the app's: what they started is
  // gone by then, and exit handlers are not run while a thread may still be reading
  // the terminal. Only the outputs are flushed: flushing every stream would wait for
  // standard input, which that reading holds.
  if (std::optional<int> code = orvantis::cli::main(orvantis::platform::arguments(argc, argv))) {
    orvantis::process::kill_all_children();
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    std::_Exit(*code);
  }
  try {
    return run();
  } catch (const std::exception& e) {
    orvantis::log::print(fmt::format("载入失败：{}", orvantis::describe(e)));
    orvantis::deskrun::alert("启动失败", fmt::format("载入本地助手时出错：{}", e.what()));
    return 1;
  }
}
