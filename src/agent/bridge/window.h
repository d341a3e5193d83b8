// Opening the page as an interface window: a Chromium-family browser started in its
// app mode, which shows the page without address bar or tabs, with a plain browser
// tab as the fallback. It runs on a one-shot timer thread of its own and touches no
// state of the bridge. What it looks at and what it starts come in an `OpenerSystem`,
// so that the choices made on Windows and macOS can be checked on any system.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvantis::bridge {

enum class Platform { WINDOWS, MAC, OTHER };

struct OpenerSystem {
  Platform platform = Platform::OTHER;
  std::function<bool(const std::string&)> is_file;                   // an existing regular file
  std::function<bool(const std::string&)> exists;                    // file or folder
  std::function<std::string(const std::string&)> which;              // search path; "" when absent
  std::function<std::optional<std::string>(const std::string&)> env; // nullopt when unset
  std::function<bool(const std::vector<std::string>&)> start;        // detached; false when it cannot
  std::function<void(const std::string&)> open_default;              // the default browser
};

// This computer: its platform, file system, environment and programs.
OpenerSystem real_system();

// Chromium-family executables, best first: under each of %PROGRAMFILES%,
// %PROGRAMFILES(X86)% and %LOCALAPPDATA% (an empty one skipped) Chrome, Edge, Brave and
// Chromium where the file exists, then chrome, msedge and brave where the search path
// finds them. Not de-duplicated: a later copy is only reached when an earlier fails.
std::vector<std::string> _windows_chromium(const OpenerSystem& sys = real_system());

// Opens `url`: with termux-open-url when the search path has it; on Windows the first
// of `_windows_chromium` that starts, in app mode at 1200x820; elsewhere the first
// installed of Google Chrome, Microsoft Edge, Brave Browser and Chromium under
// /Applications through `open -na`, in app mode at 1120x780 (when that start fails the
// later names are not tried); otherwise, and when nothing started, the default browser.
// Reports nothing: every failure is ignored.
void _open_window(const std::string& url, const OpenerSystem& sys = real_system());

}  // namespace orvantis::bridge
