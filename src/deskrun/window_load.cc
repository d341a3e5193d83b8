// The launcher's side of the status window: it decides whether a window can be shown
// at all before anything of the toolkit is loaded, then opens the window's module and
// hands it what it needs. A run without a display, or with ORVANTIS_HEADLESS, never
// maps the toolkit or X11 into the process.
#include "deskrun/window.h"

#include <fmt/format.h>

#include <memory>

#include "common/module.h"
#include "common/text.h"
#include "deskrun/launch.h"
#include "deskrun/window_module.h"
#include "platform/platform.h"

#ifndef ORVANTIS_WINDOW_MODULE
#define ORVANTIS_WINDOW_MODULE "orvantis-window.so"
#endif

namespace orvantis::deskrun {

std::optional<std::string> run_status_window(const WindowOptions& opts) {
#if defined(ORVANTIS_NO_WINDOW)
  // Built without the window's toolkit (the Windows cross build).
  (void)opts;
  return std::string("这个版本没有状态窗口");
#else
  // Only X11 can lack a display; saying so needs no toolkit.
  if (!platform::IS_WINDOWS && !platform::IS_MAC && platform::get_env("DISPLAY").value_or("").empty())
    return std::string("没有图形界面：未设置 DISPLAY");
  module::Loaded loaded = module::load(ORVANTIS_WINDOW_MODULE, WINDOW_ENTRY);
  if (!loaded.entry) return fmt::format("窗口组件无法载入：{}", loaded.error);

  auto hooks = std::make_unique<WindowHooks>();
  hooks->opts = opts;
  hooks->fonts = window_fonts();
  hooks->layout = [opts](int width, int height) { return layout_window(opts, width, height); };
  hooks->fresh_tail = [file = opts.log_file, shown = std::make_shared<std::string>()]() -> std::optional<std::string> {
    std::string tail = log_tail(file);
    if (text::trim(tail) == text::trim(*shown)) return std::nullopt;
    *shown = tail;
    return tail;
  };
  hooks->open = [](const std::string& url) { open_url(url); };

  std::string reason;
  reinterpret_cast<RunWindowEntry>(loaded.entry)(*hooks, &reason);
  return reason;
#endif
}

std::string closing_note() {
  // The Dock's own "退出" ends the app on macOS as well; elsewhere the window is the way.
  if (IS_MAC) return "关掉这个窗口会退出助手（在 Dock 图标上右键选退出也一样）。要继续用，请让它开着，可以最小化。";
  return "关掉这个窗口会退出助手。要继续用，请让它开着，可以最小化。";
}

}  // namespace orvantis::deskrun
