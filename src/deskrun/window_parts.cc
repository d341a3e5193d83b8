// The parts of the status window that need no display: the browser switch, the log
// tail, the layout and the fonts.
//
// The log file is appended to for months and never truncated, and the window shows
// its last 4000 characters every 1.2 s. Reading the whole file each time would make an
// idle window cost more the longer the application has been used, so `log_tail`
// reads only the end: a character takes at most 4 bytes, so 4 bytes per wanted
// character always suffice for valid text. The cut lands on a character boundary by
// skipping continuation bytes (10xxxxxx): every other byte begins a character, or a
// replacement character, when the whole file is decoded, so decoding from there gives
// the same characters as decoding from the start. Only when invalid bytes make the
// piece too short is a longer piece read.
#include "deskrun/window.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "common/log.h"
#include "common/text.h"
#include "deskrun/launch.h"
#include "deskrun/opener.h"
#include "platform/platform.h"

namespace orvantis::deskrun {

bool no_browser() {
  return headless() || platform::get_env("ORVANTIS_NO_BROWSER") == "1";
}

void open_url(const std::string& url) {
  if (no_browser()) {
    log::print(fmt::format("[无头模式] 未打开浏览器：{}", url));
    return;
  }
  open_default(url);
}

std::string log_tail(const std::filesystem::path& file, std::size_t chars) {
  if (chars == 0) return "";
  // The size from the file system: a folder opens as a stream too, with a bogus end.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return "";
  auto size = static_cast<std::streamoff>(std::filesystem::file_size(file, ec));
  std::ifstream in(file, std::ios::binary);
  if (ec || !in) return "";

  std::streamoff piece = static_cast<std::streamoff>(chars) * 4;
  for (;;) {
    std::streamoff start = size > piece ? size - piece : 0;
    std::string bytes(static_cast<std::size_t>(size - start), '\0');
    in.clear();
    in.seekg(start);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));

    std::string_view view = bytes;
    if (start > 0)
      while (!view.empty() && (static_cast<unsigned char>(view.front()) & 0xC0) == 0x80) view.remove_prefix(1);
    std::string decoded = text::decode_lossy(view);
    if (start == 0 || text::char_count(decoded) >= chars) return text::last_chars(decoded, chars);
    piece *= 4;
  }
}

WindowFonts window_fonts() {
  // Names as the toolkit takes them; on Windows and X11 a leading "B" asks for bold
  // and a space for regular. Linux gets CJK-capable fonts throughout: its font
  // renderer draws each text in one font and has no fallback for Chinese glyphs.
  if (IS_WINDOWS) return {"BMicrosoft YaHei UI", 17, " Consolas", 12, " Helvetica", 15, "", 14};
  if (IS_MAC) return {"PingFangSC-Semibold", 15, "Menlo-Regular", 10, "Helvetica", 11, "", 13};
  return {"BNoto Sans CJK SC", 20, " Noto Sans Mono CJK SC", 13, " Noto Sans CJK SC", 15, " Noto Sans CJK SC", 14};
}

WindowLayout layout_window(const WindowOptions& opts, int width, int height) {
  constexpr int MARGIN = 16, BUTTON_CHARS = 14, BUTTON_GAP = 8;
  WindowFonts f = window_fonts();
  int inner = width - 2 * MARGIN;
  auto line_height = [](int size) { return size + size / 2; };

  WindowLayout l;
  int y = 18;
  l.headline = {MARGIN, y, inner, line_height(f.headline_size)};
  y += l.headline.h + 4;
  l.url = {MARGIN, y, inner, line_height(f.mono_size)};
  y += l.url.h + 12;
  if (!opts.note.empty()) {
    int note_lines = 1 + static_cast<int>(std::count(opts.note.begin(), opts.note.end(), '\n'));
    l.note = {MARGIN, y, inner, note_lines * line_height(f.note_size)};
    y += l.note.h + 10;
  } else {
    l.note = {MARGIN, y, inner, 0};
  }
  int button_w = BUTTON_CHARS * (f.ui_size * 3 / 5) + 2 * BUTTON_GAP;
  int button_h = line_height(f.ui_size) + 10;
  int x = MARGIN;
  for (std::size_t i = 0; i < opts.buttons.size(); ++i) {
    l.buttons.push_back({x, y, button_w, button_h});
    x += button_w + BUTTON_GAP;
  }
  y += button_h + 16;
  l.heading = {MARGIN, y, inner, line_height(f.ui_size)};
  y += l.heading.h + 4;
  l.log = {MARGIN, y, inner, std::max(height - 12 - y, 0)};
  return l;
}

}  // namespace orvantis::deskrun
