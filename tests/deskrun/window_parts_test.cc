/*
 * Checks the parts of the launcher window that need no screen: the tail of the log, the positions
 * of the elements and the switch that keeps browsers closed. The log tests compare the tail with a
 * slow but simple reference that decodes the whole file. The layout tests compute rectangles for
 * given window sizes and check the distances between neighbours. The last test sets environment
 * variables and captures what is printed in place of opening a browser.
 */
#include "deskrun/window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/fs.h"
#include "common/text.h"
#include "support.h"

namespace orvantis::deskrun {
namespace {

using orvantis::testing::TempDir;

// The count is in copies, not bytes: 5000 copies of a four-byte character make 20000 bytes. A
// count of 0 gives an empty text.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(LogTail, GivesWhatDecodingTheWholeFileGives) {
  // 16000 bytes are read first; these files put multi-byte characters, invalid bytes
  // and runs of stray continuation bytes across that cut.
  struct Case {
    // With a cut 16000 bytes before the end, the four-byte case has 20002 bytes and is cut at
    // offset 4002, one byte into a character. The two lead byte cases have 21000 bytes and are cut
    // at offset 5000: the lead byte is at 4999 in the first and at 5000 in the second.
    const char* name;
    std::string content;
    std::size_t chars;
  } cases[] = {
      {"short text", "第一行\nsecond line\n", 4000},
      {"three-byte characters across the cut", repeat("汉", 6001) + "\n", 4000},
      {"four-byte characters across the cut", "x" + repeat("😀", 5000) + "y", 4000},
      {"mixed widths", repeat("a汉é😀", 3000), 4000},
      {"invalid bytes near the cut",
       repeat("a", 3990) + "\xff\xfe\x80\x80\xe6\x80" + repeat("b", 12000) + "\xc3" + repeat("c", 20), 4000},
      {"stray continuation bytes fill the piece", repeat("\x80", 30000) + "end", 4000},
      {"lead byte just before the cut", repeat("z", 4999) + "\xe6" + repeat("\x80", 16000), 4000},
      {"lead byte right at the cut", repeat("z", 5000) + "\xe6" + repeat("\x80", 15999), 4000},
      {"a few characters", repeat("日志", 20000), 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::ofstream(dir / "assistant.log", std::ios::binary) << c.content;
    // The limit counts characters after decoding, so invalid bytes must be replaced in the same
    // way on both sides for the tails to match.
    std::string want = text::last_chars(text::decode_lossy(c.content), c.chars);
    EXPECT_EQ(log_tail(dir / "assistant.log", c.chars), want);
  }
}

TEST(LogTail, IsEmptyForAFileThatCannotBeRead) {
  TempDir dir;
  EXPECT_EQ(log_tail(dir / "missing.log"), "");
  // A folder exists but cannot be read as a file, and must give the same empty result.
  EXPECT_EQ(log_tail(dir.path()), "");
}

TEST(WindowLayout, StacksTheElementsAndGivesTheLogTheRest) {
  WindowOptions opts;
  opts.buttons = {{"打开界面", "http://127.0.0.1:8765"}, {"退出", ""}};
  opts.note = "关掉这个窗口不影响运行。";

  WindowLayout l = layout_window(opts, WINDOW_WIDTH, WINDOW_HEIGHT);
  // The buttons are left out because they sit side by side in a row between the note and the
  // heading, and do not span the width.
  std::vector<Rect> column = {l.headline, l.url, l.note, l.heading, l.log};
  for (std::size_t i = 0; i < column.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(column[i].x, 16);
    EXPECT_EQ(column[i].w, WINDOW_WIDTH - 32);
    EXPECT_GT(column[i].h, 0);
    if (i > 0) {
      EXPECT_GE(column[i].y, column[i - 1].y + column[i - 1].h);
    }
  }
  EXPECT_EQ(l.headline.y, 18);
  EXPECT_EQ(l.url.y, l.headline.y + l.headline.h + 4);
  EXPECT_EQ(l.note.y, l.url.y + l.url.h + 12);
  // The lines below index both buttons, so a wrong count must stop the test here.
  ASSERT_EQ(l.buttons.size(), 2u);
  EXPECT_EQ(l.buttons[0].x, 16);
  EXPECT_EQ(l.buttons[0].y, l.note.y + l.note.h + 10);
  EXPECT_EQ(l.buttons[1].x, l.buttons[0].x + l.buttons[0].w + 8);
  EXPECT_EQ(l.heading.y, l.buttons[0].y + l.buttons[0].h + 16);
  EXPECT_EQ(l.log.y, l.heading.y + l.heading.h + 4);
  EXPECT_EQ(l.log.y + l.log.h, WINDOW_HEIGHT - 12);
  EXPECT_GE(l.log.h, 12 * window_fonts().mono_size);  // room for about 12 lines

  // Without a note the row moves up; a larger window only grows the log box.
  opts.note.clear();
  WindowLayout bare = layout_window(opts, WINDOW_WIDTH, WINDOW_HEIGHT);
  // The empty note takes no height and its gap of 10 goes too, so the buttons start where the note
  // would have, 12 below the address.
  EXPECT_EQ(bare.note.h, 0);
  EXPECT_EQ(bare.buttons[0].y, l.url.y + l.url.h + 12);
  WindowLayout big = layout_window(opts, 900, 700);
  EXPECT_EQ(big.log.y, bare.log.y);
  // The margins are fixed, so a window of 900 by 700 gives a log box 868 wide that ends at 688.
  EXPECT_EQ(big.log.w, 900 - 32);
  EXPECT_EQ(big.log.y + big.log.h, 700 - 12);
  EXPECT_EQ(big.buttons[1].w, bare.buttons[1].w);
}

TEST(OpenUrl, PrintsTheAddressInsteadWhenBrowsersAreOff) {
  struct Case {
    const char* headless;
    const char* no_browser;
    bool want;
  } cases[] = {
      {nullptr, nullptr, false}, {nullptr, "1", true}, {"1", nullptr, true},
      {nullptr, "true", false},  {"yes", "0", false},
  };
  for (const Case& c : cases) {
    // An unset variable is shown as a dash, since building a string from a null pointer is not
    // allowed. The second case reads "-/1".
    SCOPED_TRACE(std::string(c.headless ? c.headless : "-") + "/" + (c.no_browser ? c.no_browser : "-"));
    c.headless ? ::setenv("ORVANTIS_HEADLESS", c.headless, 1) : ::unsetenv("ORVANTIS_HEADLESS");
    c.no_browser ? ::setenv("ORVANTIS_NO_BROWSER", c.no_browser, 1) : ::unsetenv("ORVANTIS_NO_BROWSER");
    // The value must be exactly "1" in either variable: "true" and "yes" do not switch browsers
    // off.
    EXPECT_EQ(no_browser(), c.want);
  }
  ::setenv("ORVANTIS_NO_BROWSER", "1", 1);
  ::testing::internal::CaptureStdout();
  open_url("http://127.0.0.1:8765");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[无头模式] 未打开浏览器：http://127.0.0.1:8765\n");
  ::unsetenv("ORVANTIS_NO_BROWSER");
}

}  // namespace
}  // namespace orvantis::deskrun
