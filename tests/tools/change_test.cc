/*
 * Checks the two steps by which a file change is first shown and then made: `prepare_change` turns
 * a tool name and its arguments into a FileChange with a JSON view, and `apply_change` carries it
 * out only if the file is still as it was shown. The first two tests look at the view alone, for
 * small, binary, oversized and deleted targets and for a diff too long to show whole. The third
 * alters the disk between the two steps. The last sends whole writes through `dispatch` and
 * compares both the result text and the bytes on disk.
 */
#include "agent/tools/tools.h"

#include <gtest/gtest.h>

#include "helpers.h"

namespace orvantis::tools {
namespace {

using testing::TempDir;

// Both ends are included, and the byte count matters: numbered(1, 10) is nine lines of 7 bytes and
// one of 8, the 71 that the deletion case expects as its size.
std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// What the cards show of each kind of change, from the view that `prepare_change` makes.
TEST(FileChange, ShowsNewChangedDeletedBinaryAndHugeFiles) {
  TempDir ws;
  testing::write(ws / "old.txt", numbered(1, 10));
  // The explicit length keeps the three NUL bytes, at which a plain literal would end: 8 bytes
  // before them plus 3 make the 11 that the summaries report.
  testing::write(ws / "bin.dat", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11));
  // One byte over the limit gives a summary instead of a diff, although the new content is only 5
  // bytes: the old file's size is enough to decide it.
  testing::write(ws / "huge.log", std::string(DIFF_LIMIT + 1, 'x'));
  // The folder case counts from these two files: 1 + 2 bytes give size 3, and there are three
  // entries because sub itself counts as one.
  testing::write(ws / "dir/a.txt", "a");
  testing::write(ws / "dir/sub/b.txt", "bb");
  LocalTools tools(ws.path());
  struct Case {
    const char* name;
    const char* tool;
    Json args;
    Json want;  // members the view must have, with these values
  } cases[] = {
      {"a new file is its lines added", "write_file", {{"path", "new.py"}, {"content", "print(1)\nprint(2)\n"}},
       {{"kind", "create"}, {"added", 2}, {"removed", 0}, {"lines", 3}, {"diff", "@@ -0,0 +1,2 @@\n+print(1)\n+print(2)\n"}}},
      {"a changed file is its hunk with context", "write_file",
       {{"path", "old.txt"}, {"content", numbered(1, 4) + "line five\n" + numbered(6, 10)}},
       {{"kind", "modify"}, {"added", 1}, {"removed", 1},
        {"diff", "@@ -2,7 +2,7 @@\n line 2\n line 3\n line 4\n-line 5\n+line five\n line 6\n line 7\n line 8\n"}}},
      {"an edit is shown the same way", "edit_file",
       {{"path", "old.txt"}, {"old_text", "line 10\n"}, {"new_text", "line 10\nline 11\n"}},
       {{"kind", "modify"}, {"added", 1}, {"removed", 0}, {"diff", "@@ -8,3 +8,4 @@\n line 8\n line 9\n line 10\n+line 11\n"}}},
      {"an unchanged write says so", "write_file", {{"path", "old.txt"}, {"content", numbered(1, 10)}},
       {{"kind", "same"}, {"diff", ""}, {"lines", 0}}},
      {"a deleted file is its size, line count and first lines", "delete_file", {{"path", "old.txt"}},
       {{"kind", "delete"}, {"size", 71}, {"line_count", 10}, {"head", numbered(1, 10)}}},
      {"a deleted folder is what it holds", "delete_file", {{"path", "dir"}},
       {{"kind", "delete"}, {"folder", true}, {"files", 2}, {"size", 3}, {"entries", 3},
        {"head", std::string("a.txt\nsub\n") + (IS_WINDOWS ? "sub\\b.txt\n" : "sub/b.txt\n")}}},
      {"a binary file is one line", "write_file", {{"path", "bin.dat"}, {"content", "text now"}},
       {{"kind", "modify"}, {"summary", "二进制文件（11 字节 → 8 字节），不逐行显示"}}},
      {"a file over the limit is one line", "write_file", {{"path", "huge.log"}, {"content", "short"}},
       {{"kind", "modify"}, {"summary", "大文件（1.0 MB → 5 字节），不逐行显示"}}},
      {"a deleted binary file is one line", "delete_file", {{"path", "bin.dat"}},
       {{"kind", "delete"}, {"size", 11}, {"summary", "二进制文件（11 字节）"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one workspace, which works only because preparing leaves the disk alone:
    // four of them target old.txt and each expects its original ten lines.
    FileChange change = tools.prepare_change(c.tool, c.args);
    ASSERT_FALSE(change.failure) << *change.failure;
    EXPECT_EQ(change.view["path"], c.args["path"]);
    for (auto& [key, value] : c.want.items()) EXPECT_EQ(change.view[key], value) << key;
    // Summary and diff exclude each other. Where a case wants a summary, the view must not have a
    // diff as well; where it wants none, the right side is false and the view must not have a
    // summary.
    EXPECT_EQ(change.view.contains("summary"), !change.view.contains("diff") && c.want.contains("summary"));
  }
  EXPECT_EQ(testing::slurp(ws / "old.txt"), numbered(1, 10)) << "preparing writes nothing";
  EXPECT_TRUE(stdfs::exists(ws / "dir/sub/b.txt"));
}

TEST(FileChange, ALongDiffIsCutAtAWholeLineAndSaysHowMuchIsLeft) {
  TempDir ws;
  std::string before, after;
  // No line is common to both texts, so the full diff is one header, 40000 removed and 40000 added
  // lines, 80001 in all. Each text is 588,890 bytes, small enough to get a diff and not the
  // summary of an oversized file.
  for (int i = 0; i < 40000; ++i) {
    before += "old line " + std::to_string(i) + "\n";
    after += "new line " + std::to_string(i) + "\n";
  }
  testing::write(ws / "big.txt", before);
  Json view = LocalTools(ws.path()).prepare_change("write_file", {{"path", "big.txt"}, {"content", after}}).view;
  std::string diff = view["diff"];
  EXPECT_LE(diff.size(), DIFF_TEXT_LIMIT);
  EXPECT_EQ(diff.back(), '\n');
  // The text ends with a newline, so counting newlines counts the whole lines shown; these and the
  // cut ones must add up to the full 80001.
  std::size_t shown = static_cast<std::size_t>(std::count(diff.begin(), diff.end(), '\n'));
  EXPECT_EQ(view["lines"], 80001);
  EXPECT_EQ(view["cut"].get<std::size_t>(), 80001 - shown);
  EXPECT_EQ(view["removed"], 40000);
}

// The file is changed between the view and the write, as an editor saving it would: the
// change is not applied and the result asks for a fresh read.
TEST(FileChange, IsNotAppliedWhenTheFileChangedSinceItWasShown) {
  TempDir ws;
  LocalTools tools(ws.path());
  struct Case {
    const char* name;
    const char* tool;
    Json args;
    const char* meanwhile;  // written to a.txt after the change was prepared; null: removed
  } cases[] = {
      {"an edit", "edit_file", {{"path", "a.txt"}, {"old_text", "b"}, {"new_text", "B"}}, "a\nb\nsaved\n"},
      {"a write", "write_file", {{"path", "a.txt"}, {"content", "new\n"}}, "a\nb\nsaved\n"},
      {"a write of a file that appeared meanwhile", "write_file", {{"path", "n.txt"}, {"content", "new\n"}}, nullptr},
      {"a deletion", "delete_file", {{"path", "a.txt"}}, "a\nb\nsaved\n"},
      {"a file that went away", "edit_file", {{"path", "a.txt"}, {"old_text", "b"}, {"new_text", "B"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass starts from the same disk, since the one before may have left a.txt altered or
    // gone, or n.txt present. Removing a missing n.txt only returns false, so the first pass needs
    // no special case.
    testing::write(ws / "a.txt", "a\nb\n");
    stdfs::remove(ws / "n.txt");
    FileChange change = tools.prepare_change(c.tool, c.args);
    ASSERT_FALSE(change.failure) << *change.failure;
    std::string now;
    // This has to be tested before `meanwhile`: the null in this case does not mean that a.txt
    // goes away, but that a file appears where the view showed a new one.
    if (std::string(c.tool) == "write_file" && c.args["path"] == "n.txt") {
      testing::write(ws / "n.txt", "someone else's\n");
      now = "someone else's\n";
    } else if (c.meanwhile) {
      // The saved text still has exactly one "b", so the prepared edit would still find its
      // passage. The refusal must come from comparing the file with what was shown, not from a
      // failed match.
      testing::write(ws / "a.txt", c.meanwhile);
      now = c.meanwhile;
    } else {
      stdfs::remove(ws / "a.txt");
    }
    LocalTools::Applied r = tools.apply_change(change);
    EXPECT_FALSE(r.applied);
    EXPECT_NE(r.output.find("在显示改动之后被改过"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("read_file"), std::string::npos);
    stdfs::path file = ws / c.args["path"].get<std::string>();
    // An empty `now` stands for a file that must stay absent, which works because no case saves
    // empty content in between. A refused change must neither overwrite the other text nor bring
    // back a removed file.
    if (!now.empty()) EXPECT_EQ(testing::slurp(file), now);
    else EXPECT_FALSE(stdfs::exists(file));
  }
}

TEST(FileChange, AWriteSaysWhatItChanged) {
  TempDir ws;
  LocalTools tools(ws.path());
  std::string target = fs::utf8((ws / "a.py").make_preferred());
  auto write = [&](const std::string& content) {
    return testing::run_sync(tools.dispatch("write_file", {{"path", "a.py"}, {"content", content}}));
  };
  EXPECT_EQ(write("a\nb\n"), "已写入 " + target + "（4 字符）：新文件，+2 行");
  // Of the old lines a and b, a stays and b goes, then c and d are added: one removed, two added.
  // The 6 counts the characters passed in, so CR LF ends on disk do not raise it.
  EXPECT_EQ(write("a\nc\nd\n"), "已写入 " + target + "（6 字符）：−1 +2 行");
  // On Windows the file now has CR LF ends while the content has LF, so "no change" also depends
  // on comparing the two without regard to line ends.
  EXPECT_EQ(write("a\nc\nd\n"), "已写入 " + target + "（6 字符）：内容没有变化");
  EXPECT_EQ(testing::slurp(ws / "a.py"), IS_WINDOWS ? "a\r\nc\r\nd\r\n" : "a\nc\nd\n");

  // A file keeps its own line ends, whatever this system writes by default: the model
  // reads CR LF as LF, and its write changes one line, not every line.
  for (std::string eol : {"\r\n", "\n"}) {
    SCOPED_TRACE(eol == "\n" ? "LF file" : "CR LF file");
    testing::write(ws / "a.py", "a" + eol + "b" + eol + "c" + eol);
    EXPECT_EQ(write("a\nB\nc\n"), "已写入 " + target + "（6 字符）：−1 +1 行");
    EXPECT_EQ(testing::slurp(ws / "a.py"), "a" + eol + "B" + eol + "c" + eol);
  }
}

}  // namespace
}  // namespace orvantis::tools
