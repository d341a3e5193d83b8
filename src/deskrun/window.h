// The status window: the application's one native window. It tells the user that the
// application runs, shows the page address, offers buttons to open the page and to
// quit, and shows the tail of the log file, refreshed while it runs; 1.5 s after it
// is shown it opens the page once. It runs on the main thread, and closing it ends the
// process. The toolkit (FLTK) stays inside window.cc; what can be judged without a
// display — the layout, the log tail, the browser switch — is declared here too.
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
  std::string note;                                          // left out when empty
  std::string open_first;                                    // opened 1.5 s after showing; `url` when empty
  // Run before quitting; its failure is ignored. On the main thread for the buttons and
  // the close box, on a thread of its own for SIGINT and SIGTERM.
  std::function<void()> on_quit;
};

// Runs the window on the calling (main) thread until it is closed — by "退出", by
// "停止", by any button whose target is not an address, or by the close box — and then
// ends the process at once with code 0, without waiting for any other thread.
// Returns only when no window can be shown (no display to connect to): the reason,
// for the line "窗口不可用（{reason}），改为无窗口运行。". It never exits or crashes for
// want of a display. While the window runs, SIGINT and SIGTERM end the process too,
// through `on_quit`.
std::optional<std::string> run_status_window(const WindowOptions& opts);

// The note the launcher shows under the address: closing the window ends the app on
// every system, so the note says so, in the words of the system it runs on.
std::string closing_note();

// ORVANTIS_HEADLESS or ORVANTIS_NO_BROWSER is exactly "1".
bool no_browser();

// Opens an address in the default browser; with `no_browser` it prints
// "[无头模式] 未打开浏览器：{url}" instead. Never waits for the browser.
void open_url(const std::string& url);

// The last `chars` characters of the log file, decoded as UTF-8 with invalid bytes
// replaced; "" when it cannot be read. Reads only the end of the file that those
// characters need, and gives exactly what decoding the whole file would give.
std::string log_tail(const std::filesystem::path& file, std::size_t chars = 4000);

// ---- layout (pixels) --------------------------------------------------------------

inline constexpr int WINDOW_WIDTH = 580, WINDOW_HEIGHT = 440;
inline constexpr int MIN_WIDTH = 470, MIN_HEIGHT = 330;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

// Where each element sits in a window of the given size, top to bottom, each spanning
// the width less 16 pixels on either side: headline, address, note (h 0 when there is
// none), one button per pair in a row, the "运行日志" heading, and the log box taking
// the remaining height above a 12-pixel margin.
struct WindowLayout {
  Rect headline, url, note;
  std::vector<Rect> buttons;
  Rect heading, log;
};
WindowLayout layout_window(const WindowOptions& opts, int width, int height);

// The fonts of the window on this platform: toolkit font names and pixel sizes.
struct WindowFonts {
  std::string headline;  // bold
  int headline_size;
  std::string mono;      // address and log box
  int mono_size;
  std::string note;
  int note_size;
  std::string ui;        // buttons and heading; "" keeps the toolkit's own
  int ui_size;
};
WindowFonts window_fonts();

}  // namespace orvantis::deskrun
