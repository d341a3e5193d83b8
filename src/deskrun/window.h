// The status window: a small native window with the page address, two buttons and the
// tail of the log, run on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvantis::deskrun {

struct WindowOptions {
  std::string title;
  std::string headline;
  std::string url;
  std::filesystem::path log_file;
  std::vector<std::pair<std::string, std::string>> buttons;  // label, target ("" quits)
  std::string note;
  std::string open_first;                                    // opened 1.5 s after showing
  std::function<void()> on_quit;
};

// Runs the window until it is closed, which ends the process with code 0. Returns the
// reason when no window can be shown (no windowing toolkit, no display); the caller
// then runs without a window.
std::optional<std::string> run_status_window(const WindowOptions& opts);

}  // namespace orvantis::deskrun
