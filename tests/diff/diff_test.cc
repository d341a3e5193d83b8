/*
 * Pins down the diff code from three sides: the hunks compare builds, the text unified makes of
 * them, and the id content_id gives a text. The expected values are literals in git's formats, so
 * a change in output shows up as a failed comparison.
 */
#include "agent/diff/diff.h"

#include <gtest/gtest.h>

namespace orvantis::diff {
namespace {

TEST(Compare, NumbersEveryLineOfAHunkOnBothSides) {
  Diff d = compare("a\nb\nc\nd\ne\nf\ng\nh\n", "a\nb\nc\nD\ne\nf\ng\nh\nI\n", 1);
  ASSERT_EQ(d.hunks.size(), 2u) << "changes further apart than twice the context stay apart";
  EXPECT_EQ(d.added, 2u);
  EXPECT_EQ(d.removed, 1u);
  const Hunk& h = d.hunks[0];
  EXPECT_EQ((std::vector<int>{h.old_start, h.old_lines, h.new_start, h.new_lines}), (std::vector<int>{3, 3, 3, 3}));
  ASSERT_EQ(h.lines.size(), 4u);
  EXPECT_EQ(h.lines[1].origin, '-');
  EXPECT_EQ(h.lines[1].old_no, 4);
  // Numbering starts at 1; 0 marks a line absent from that side.
  EXPECT_EQ(h.lines[1].new_no, 0);
  EXPECT_EQ(h.lines[2].origin, '+');
  EXPECT_EQ(h.lines[2].new_no, 4);
  EXPECT_EQ(h.lines[2].text, "D");
  EXPECT_EQ(h.lines[3].old_no, 5);
  EXPECT_EQ(h.lines[3].new_no, 5);
}

TEST(Unified, ReadsAsGitWritesIt) {
  struct Case {
    const char* name;
    // std::string, not const char*, because the NUL case needs explicit lengths to get past the
    // zero byte.
    std::string before, after;
    std::string want;
  } cases[] = {
      {"equal texts give nothing", "same\n", "same\n", ""},
      {"a new file is all added lines", "", "one\ntwo\n", "@@ -0,0 +1,2 @@\n+one\n+two\n"},
      {"an emptied file is all removed lines", "one\n", "", "@@ -1 +0,0 @@\n-one\n"},
      {"a changed line in the middle keeps its context", "1\n2\n3\n4\n5\n", "1\n2\nthree\n4\n5\n",
       "@@ -1,5 +1,5 @@\n 1\n 2\n-3\n+three\n 4\n 5\n"},
      {"a missing last line end is marked", "a\nb", "a\nc",
       "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n"},
      {"CR LF ends stay in the text", "x\r\ny\r\n", "x\r\nz\r\n", "@@ -1,2 +1,2 @@\n x\r\n-y\r\n+z\r\n"},
      {"a NUL is an ordinary byte", std::string("a\0b\n", 4), std::string("a\0c\n", 4),
       std::string("@@ -1 +1 @@\n-a\0b\n+a\0c\n", 22)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unified(compare(c.before, c.after)), c.want);
  }
}

TEST(ContentId, IsGitsBlobId) {
  // Git hashes a header with the size before the content, so even an empty text has a fixed id.
  EXPECT_EQ(content_id(""), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  EXPECT_EQ(content_id("hello\n"), "ce013625030ba8dba906f756967f9e9ca394464a");
}

}  // namespace
}  // namespace orvantis::diff
