// Opening the page as an interface window, 1.5 s after the bridge has started.
#include "agent/bridge/window.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agent/bridge/bridge.h"
#include "common/fs.h"
#include "deskrun/opener.h"
#include "platform/platform.h"

namespace orvantis::bridge {

namespace {

// Joins a Windows folder and a relative path the way Windows spells it, on any system.
std::string windows_join(const std::string& root, const std::string& rel) {
  // A root such as "C:\" already ends in a separator and gets no second one; a forward slash
  // counts as one too.
  bool has_sep = !root.empty() && (root.back() == '\\' || root.back() == '/');
  return root + (has_sep ? "" : "\\") + rel;
}

Platform this_platform() {
  if constexpr (platform::IS_WINDOWS) return Platform::WINDOWS;
  if constexpr (platform::IS_MAC) return Platform::MAC;
  return Platform::OTHER;
}

}  // namespace

OpenerSystem real_system() {
  OpenerSystem sys;
  sys.platform = this_platform();
  sys.is_file = [](const std::string& p) {
    // The error_code overload answers false for a path that cannot be examined, where the plain
    // one would throw; `exists` below does the same.
    std::error_code ec;
    return std::filesystem::is_regular_file(fs::u8path(p), ec);
  };
  sys.exists = [](const std::string& p) {
    std::error_code ec;
    return std::filesystem::exists(fs::u8path(p), ec);
  };
  sys.which = [](const std::string& name) { return fs::utf8(fs::which(name)); };
  sys.env = [](const std::string& name) { return platform::get_env(name.c_str()); };
  sys.start = [](const std::vector<std::string>& argv) { return deskrun::start_program(argv); };
  sys.open_default = [](const std::string& url) { deskrun::open_default(url); };
  return sys;
}

std::vector<std::string> _windows_chromium(const OpenerSystem& sys) {
  const std::string roots[] = {
      sys.env("PROGRAMFILES").value_or("C:\\Program Files"),
      sys.env("PROGRAMFILES(X86)").value_or("C:\\Program Files (x86)"),
      sys.env("LOCALAPPDATA").value_or(""),
  };
  const char* relative[] = {
      "Google\\Chrome\\Application\\chrome.exe",
      "Microsoft\\Edge\\Application\\msedge.exe",
      "BraveSoftware\\Brave-Browser\\Application\\brave.exe",
      "Chromium\\Application\\chrome.exe",
  };
  std::vector<std::string> found;
  // The folder is the outer loop, so Brave under Program Files comes before Chrome under Program
  // Files (x86).
  for (const std::string& root : roots) {
    if (root.empty()) continue;
    for (const char* rel : relative) {
      std::string path = windows_join(root, rel);
      if (sys.is_file(path)) found.push_back(path);
    }
  }
  for (const char* name : {"chrome", "msedge", "brave"}) {
    std::string path = sys.which(name);
    if (!path.empty()) found.push_back(path);
  }
  return found;
}

void _open_window(const std::string& url, const OpenerSystem& sys) {
  // Tried before the platform is looked at. A failed start does not end the search but falls
  // through to the choices below.
  std::string termux = sys.which("termux-open-url");
  if (!termux.empty() && sys.start({termux, url})) return;

  if (sys.platform == Platform::WINDOWS) {
    for (const std::string& exe : _windows_chromium(sys))
      if (sys.start({exe, "--app=" + url, "--window-size=1200,820"})) return;
  } else {
    for (const char* name : {"Google Chrome", "Microsoft Edge", "Brave Browser", "Chromium"}) {
      // On a system without /Applications no name passes this test, and the loop runs out to the
      // default browser.
      if (!sys.exists(std::string("/Applications/") + name + ".app")) continue;
      // What is started here is `open`, not the browser itself. -n asks for a new instance, so
      // that the arguments after --args take effect even when the browser is already running.
      if (sys.start({"open", "-na", name, "--args", "--app=" + url, "--window-size=1120,780"})) return;
      break;  // the first installed one failed to start: straight to the default browser
    }
  }
  sys.open_default(url);
}

void schedule_open_window(const std::string& url) {
  // The URL is copied into the thread, which outlives this call. Nothing joins the thread, so a
  // process that ends within the delay opens no window. The default OpenerSystem is built on this
  // thread as well, after the wait.
  std::thread([url] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    _open_window(url);
  }).detach();
}

}  // namespace orvantis::bridge
