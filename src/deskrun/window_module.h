// The seam between the launcher and the status window's module. The window and its
// toolkit live in a module of their own (window.cc), opened only when a window is to
// be shown; whatever the window needs from the rest of the program reaches it through
// these hooks, so the module links nothing of ours and shares no state with us by
// accident (a second copy of the log, say).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "deskrun/window.h"

namespace orvantis::deskrun {

struct WindowHooks {
  WindowOptions opts;
  WindowFonts fonts;
  std::function<WindowLayout(int width, int height)> layout;
  // The log tail when it differs, beside white space at its ends, from the one last
  // given; nullopt when it does not.
  std::function<std::optional<std::string>()> fresh_tail;
  std::function<void(const std::string& url)> open;
};

// The module's entry: runs the window as `run_status_window` describes. Returns only
// when no window can be shown, with the reason in `*reason`.
using RunWindowEntry = void (*)(const WindowHooks& hooks, std::string* reason);
inline constexpr const char* WINDOW_ENTRY = "orvantis_run_status_window";

}  // namespace orvantis::deskrun
