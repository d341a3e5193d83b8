/*
 * Checks how `edit_file` swaps one passage of a file for another, and that a call it refuses
 * leaves the disk untouched. A table of calls goes through `dispatch`, each in its own fresh
 * workspace, and both the result text and the raw file bytes are compared. A second test pins how
 * the tool is declared and which risk level it gets.
 */
#include "agent/tools/tools.h"

#include <gtest/gtest.h>

#include "helpers.h"

namespace orvantis::tools {
namespace {

using testing::TempDir;

// Each case starts from a workspace holding a.py (LF), crlf.txt (CR LF ends) and
// latin1.txt (not UTF-8), runs one edit_file call through `dispatch`, and looks at the
// result text and at the file afterwards.
TEST(EditFile, ReplacesExactlyOnePassageOrSaysHowToRecover) {
  const std::string A = "def f():\n    return 1\n\ndef g():\n    return 1\n";
  const std::string CRLF = "one\r\ntwo\r\nthree\r\n";
  // The byte E9 opens a three-byte sequence in UTF-8 and a newline cannot continue it, so the file
  // is invalid. The passage "caf" does occur in it, so the refusal can only come from the
  // encoding.
  const std::string LATIN1 = "caf\xe9\n";
  // The counts cover only lines that really differ. In the CR LF case "one" is in both the old and
  // the new text, so replacing two lines by three is reported as one removed and two added.
  struct Case {
    const char* name;
    Json args;
    std::string want_output;  // the result, or its start when it ends with "…"
    // The file to look at afterwards. Where the call names a path that is missing or outside the
    // workspace, a.py is checked instead.
    const char* file;
    std::string want_file;
  } cases[] = {
      {"one match is replaced and counted",
       {{"path", "a.py"}, {"old_text", "def f():\n    return 1"}, {"new_text", "def f():\n    x = 2\n    return x"}},
       "已修改 a.py：−1 +2 行", "a.py", "def f():\n    x = 2\n    return x\n\ndef g():\n    return 1\n"},
      {"no match names the file and asks for a fresh read",
       {{"path", "a.py"}, {"old_text", "return 2"}, {"new_text", "return 3"}},
       "执行失败：在 a.py 中没有找到 old_text。…", "a.py", A},
      {"several matches are refused with their count and lines",
       {{"path", "a.py"}, {"old_text", "return 1"}, {"new_text", "return 2"}},
       "执行失败：old_text 在 a.py 中出现了 2 次（第 2、5 行），…", "a.py", A},
      {"replace_all changes every match",
       {{"path", "a.py"}, {"old_text", "return 1"}, {"new_text", "return 2"}, {"replace_all", true}},
       "已修改 a.py：−2 +2 行（替换了 2 处）", "a.py", "def f():\n    return 2\n\ndef g():\n    return 2\n"},
      {"a CR LF file keeps its line ends for LF texts",
       {{"path", "crlf.txt"}, {"old_text", "one\ntwo\n"}, {"new_text", "one\n2\n2b\n"}},
       "已修改 crlf.txt：−1 +2 行", "crlf.txt", "one\r\n2\r\n2b\r\nthree\r\n"},
      {"a file that is not UTF-8 is left alone",
       {{"path", "latin1.txt"}, {"old_text", "caf"}, {"new_text", "tea"}},
       "执行失败：latin1.txt 不是 UTF-8 文本，…", "latin1.txt", LATIN1},
      {"a path outside the workspace is refused",
       {{"path", "../outside.txt"}, {"old_text", "x"}, {"new_text", "y"}},
       "执行失败：只能操作工作目录内的文件…", "a.py", A},
      {"a missing file points to write_file",
       {{"path", "new.py"}, {"old_text", "x"}, {"new_text", "y"}},
       "执行失败：文件不存在：new.py（新建文件请用 write_file）", "a.py", A},
      {"an empty old_text is refused", {{"path", "a.py"}, {"old_text", ""}, {"new_text", "y"}},
       "执行失败：old_text 不能为空…", "a.py", A},
      {"a missing argument is named", {{"path", "a.py"}, {"old_text", "x"}}, "缺少参数：'new_text'", "a.py", A},
      {"replace_all must be a truth value",
       {{"path", "a.py"}, {"old_text", "return 1"}, {"new_text", "y"}, {"replace_all", "yes"}},
       "执行异常：…", "a.py", A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    stdfs::create_directory(root / "ws");
    // This file exists and contains the "x" that the "../outside.txt" case looks for, so only the
    // confinement to the workspace can stop that edit.
    testing::write(root / "outside.txt", "x");
    stdfs::path ws = root / "ws";
    testing::write(ws / "a.py", A);
    testing::write(ws / "crlf.txt", CRLF);
    testing::write(ws / "latin1.txt", LATIN1);
    LocalTools tools(ws);
    std::string out = testing::run_sync(tools.dispatch("edit_file", c.args));
    std::string_view want = c.want_output;
    if (want.ends_with("…")) {
      // The ellipsis is one character but three bytes in UTF-8, so its size is taken from the
      // literal. Dropping it from the view leaves the case's own string as it is.
      want.remove_suffix(std::string_view("…").size());
      EXPECT_EQ(out.substr(0, want.size()), want) << out;
    } else {
      EXPECT_EQ(out, want);
    }
    // The file is read in binary, so a CR LF end turned into LF, or the reverse, shows up as a
    // difference.
    EXPECT_EQ(testing::slurp(ws / c.file), c.want_file);
    EXPECT_EQ(testing::slurp(root / "outside.txt"), "x");
  }
}

TEST(EditFile, IsDeclaredLastAndAskedAboutLikeAWrite) {
  TempDir ws;
  Json decl = LocalTools(ws.path()).declarations();
  // This stops the test if the count is wrong, because the lines below index the sixth entry
  // directly.
  ASSERT_EQ(decl.size(), 6u);
  EXPECT_EQ(decl[5]["name"], "edit_file");
  EXPECT_NE(decl[5]["description"].get<std::string>().find("优先用它"), std::string::npos);
  // `replace_all` is left out of the required names, so a model may omit it; the single-match
  // cases above do so.
  EXPECT_EQ(decl[5]["parameters"]["required"], Json::array({"path", "old_text", "new_text"}));
  EXPECT_EQ(decl[5]["parameters"]["properties"]["replace_all"]["type"], "boolean");
  EXPECT_EQ(risk_level("edit_file", Json{{"path", "a.py"}}), "modify");
}

}  // namespace
}  // namespace orvantis::tools
