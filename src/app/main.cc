// The process entry. It reads like the start sequence it is: log, configuration, port,
// the bridge on its own thread, wait for it, then the status window (or a windowless
// wait). Every failure to start is reported twice — a log line and a system error box —
// because a windowed program has no console the user could look at.
#include <pthread.h>
#include <signal.h>

#include <fmt/format.h>
#include <string>
#include <thread>
#include <typeinfo>

#include "agent/bridge/bridge.h"
#include "agent/config/config.h"
#include "common/error.h"
#include "common/log.h"
#include "deskrun/launch.h"
#include "deskrun/window.h"

namespace {

using namespace orvantis;

struct Launch {
  std::filesystem::path log_file;
  int port = 0;
  std::string url;
  std::string default_server;
};

void run_bridge(int port, std::string default_server) {
  pthread_setname_np(pthread_self(), "bridge");
  try {
    bridge::ServeOptions opts;
    opts.port = port;
    opts.open_browser = false;
    opts.default_server = std::move(default_server);
    bridge::serve(opts);
  } catch (const std::exception& e) {
    log::print(fmt::format("服务退出：{}", describe(e)));
  }
}

// Waits until the process is interrupted (Ctrl+C or a terminate signal), in steps of
// `step` seconds as the windowless modes do.
void wait_for_interrupt(int step) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  timespec ts{step, 0};
  for (;;) {
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig == SIGINT || sig == SIGTERM) return;
  }
}

int run() {
  Launch launch;
  launch.log_file = deskrun::setup_logging("assistant");
  log::print("正在启动 Orvantis 助手…");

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

  std::thread(run_bridge, launch.port, launch.default_server).detach();

  if (!deskrun::port_ready(launch.port, 30)) {
    log::print("服务在 30 秒内没有起来。");
    deskrun::alert("Orvantis 启动失败",
                   fmt::format("本地服务没能启动。\n\n详情见日志：\n{}", launch.log_file.string()));
    return 1;
  }
  log::print(fmt::format("已启动：{}", launch.url));

  if (deskrun::headless()) {
    log::print(fmt::format("[无头模式] 助手正在运行 {}", launch.url));
    log::print("[无头模式] 服务运行中，按 Ctrl+C 退出。");
    wait_for_interrupt(60);
    return 0;
  }

  deskrun::WindowOptions window;
  window.title = "Orvantis 助手";
  window.headline = "助手正在运行";
  window.url = launch.url;
  window.log_file = launch.log_file;
  window.buttons = {{"打开界面", launch.url}, {"退出", ""}};
  window.note = deskrun::closing_note();
  window.open_first = launch.url;
  if (auto unavailable = deskrun::run_status_window(window)) {
    log::print(fmt::format("窗口不可用（{}），改为无窗口运行。", *unavailable));
    wait_for_interrupt(3600);
  }
  return 0;
}

}  // namespace

int main() {
  // Writes to a peer or console that went away must fail as errors, not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Interrupts are taken by the main thread's wait; every other thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    return run();
  } catch (const std::exception& e) {
    orvantis::log::print(fmt::format("载入失败：{}", orvantis::describe(e)));
    orvantis::deskrun::alert("启动失败", fmt::format("载入本地助手时出错：{}", e.what()));
    return 1;
  }
}
