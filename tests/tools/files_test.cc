/*
 * Checks the file tools when called directly and then through `dispatch`. Direct calls return
 * their text or throw ToolError, whose message `failure_of` extracts. `dispatch` turns the same
 * outcomes, and other exceptions too, into one result string with a prefix that tells the kinds of
 * failure apart. In between, one test pins the exact JSON in which the six tools are declared. The
 * tests work on real files in temporary folders, so sizes, modes, links and line ends are those of
 * the file system.
 */
#include "agent/tools/tools.h"

#include <gtest/gtest.h>

#include "helpers.h"

namespace orvantis::tools {
namespace {

using testing::TempDir;

// Gives the message of the ToolError that `fn` throws. If nothing is thrown, the text returned
// matches no expected message, so the comparison fails and says why. Exceptions of other types
// pass through and fail the test.
std::string failure_of(auto&& fn) {
  try {
    fn();
  } catch (const ToolError& e) {
    return e.message();
  }
  return "(no ToolError)";
}

TEST(ReadFile, ReturnsUpTo400000Bytes) {
  TempDir ws;
  // The limit is inclusive and counts 400 times 1000 bytes, not 1024: 400000 bytes are returned
  // whole, and one more is refused instead of being cut.
  testing::write(ws / "exact.txt", std::string(400000, 'x'));
  testing::write(ws / "over.txt", std::string(400001, 'x'));
  LocalTools tools(ws.path());
  EXPECT_EQ(tools.read_file("exact.txt").size(), 400000u);
  EXPECT_EQ(failure_of([&] { tools.read_file("over.txt"); }), "文件超过 400KB，请用命令分段查看");
}

TEST(ReadFile, DecodesLossilyWithUnixLineEnds) {
  TempDir ws;
  // One text covers three rules: CR LF becomes a single LF, a lone CR becomes LF too, and the
  // invalid byte FF becomes U+FFFD (EF BF BD) without harming the valid character right after it.
  testing::write(ws / "mixed.txt", "a\r\nb\rc\n\xff中");
  stdfs::create_directory(ws / "folder");
  LocalTools tools(ws.path());
  EXPECT_EQ(tools.read_file("mixed.txt"), "a\nb\nc\n\xEF\xBF\xBD中");
  // A folder gets the same message as a path that does not exist.
  EXPECT_EQ(failure_of([&] { tools.read_file("folder"); }), "文件不存在：folder");
  EXPECT_EQ(failure_of([&] { tools.read_file("nope.txt"); }), "文件不存在：nope.txt");
}

TEST(WriteFile, CreatesParentsAndCountsCharacters) {
  TempDir ws;
  LocalTools tools(ws.path());
  // The two folders above the file do not exist yet and are made by the call. The count is of
  // characters, not bytes: these two take 3 bytes each in UTF-8, hence the file size of 6 below. A
  // direct call ends its text here; the line counts appear only in the result of `dispatch`.
  EXPECT_EQ(tools.write_file("a/b/c.txt", "你好"), "已写入 " + fs::utf8((ws / "a/b/c.txt").make_preferred()) + "（2 字符）");
  EXPECT_EQ(testing::slurp(ws / "a/b/c.txt"), "你好");
  EXPECT_EQ(stdfs::file_size(ws / "a/b/c.txt"), 6u);

  // The new content is 5 bytes over an old 6, so a byte left over from the old file would show in
  // the comparison.
  EXPECT_EQ(tools.write_file("a/b/c.txt", "short"), "已写入 " + fs::utf8((ws / "a/b/c.txt").make_preferred()) + "（5 字符）");
  EXPECT_EQ(testing::slurp(ws / "a/b/c.txt"), "short");
  EXPECT_EQ(failure_of([&] { tools.write_file("a/b", "x"); }), "a/b 是目录");
}

TEST(WriteFile, KeepsTheModeOfAFileItReplaces) {
  if (platform::IS_WINDOWS) GTEST_SKIP() << "Windows keeps no POSIX permission bits";
  TempDir ws;
  testing::write(ws / "run.sh", "old");
  // A file newly created by a plain stream gets no execute bit, so a write that put a new file in
  // place without carrying the mode over would fail here. The comparison is exact: group and
  // others must not gain rights either.
  stdfs::permissions(ws / "run.sh", stdfs::perms::owner_all);
  LocalTools(ws.path()).write_file("run.sh", "echo new\n");
  EXPECT_EQ(stdfs::status(ws / "run.sh").permissions(), stdfs::perms::owner_all);
}

TEST(ListFiles, FoldersFirstThenFilesByCodePointSkippingInternals) {
  TempDir ws;
  // The inner folders must not appear in the result, which shows that the listing stays at one
  // level. src/inner also serves as the empty folder further down.
  for (const char* d : {"node_modules", ".git", "src", "Zeta"}) stdfs::create_directories(ws / d / "inner");
  testing::write(ws / "b.txt", "hello");
  testing::write(ws / "A.md", std::string(1234, 'x'));
  testing::write(ws / ".env", "");
  // Skipping goes by name and not by type: this regular file is missing from the expected list
  // too. A leading dot alone does not hide an entry, since .env is listed.
  testing::write(ws / "venv", "a file named like a skipped folder");
  LocalTools tools(ws.path());
  // Names sort by code point, so capitals come before small letters: Zeta before src, and .env,
  // A.md, b.txt in that order. Sizes are right-aligned in ten columns, and folders show none.
  EXPECT_EQ(tools.list_files("."),
            "d           Zeta/\n"
            "d           src/\n"
            "-         0 .env\n"
            "-      1234 A.md\n"
            "-         5 b.txt");
  EXPECT_EQ(tools.list_files("b.txt"), "-         5 b.txt");
  EXPECT_EQ(tools.list_files("src/inner"), "(空目录)");
  EXPECT_EQ(failure_of([&] { tools.list_files("missing"); }), "不存在：missing");
}

TEST(DeleteFile, RemovesFilesAndFoldersButNeverTheWorkspace) {
  if (platform::IS_WINDOWS) GTEST_SKIP() << "links need a privilege the test cannot count on under Windows";
  TempDir ws;
  testing::write(ws / "dir/deep/x.txt", "x");
  testing::write(ws / "target.txt", "t");
  stdfs::create_symlink(ws / "target.txt", ws / "link");
  LocalTools tools(ws.path());

  EXPECT_EQ(tools.delete_file("dir"), "已删除 " + (ws / "dir").string());
  EXPECT_FALSE(stdfs::exists(ws / "dir"));
  // A link is followed: the file goes, the link stays behind dangling.
  EXPECT_EQ(tools.delete_file("link"), "已删除 " + (ws / "target.txt").string());
  EXPECT_FALSE(stdfs::exists(ws / "target.txt"));
  // `is_symlink` looks at the link itself, whereas `exists` would follow it and report false now
  // that the target is gone.
  EXPECT_TRUE(stdfs::is_symlink(ws / "link"));

  // Both "." and the empty text resolve to the workspace, so the guard has to act on the resolved
  // path and not on one spelling.
  EXPECT_EQ(failure_of([&] { tools.delete_file("."); }), "不能删除工作目录本身");
  EXPECT_EQ(failure_of([&] { tools.delete_file(""); }), "不能删除工作目录本身");
  EXPECT_EQ(failure_of([&] { tools.delete_file("gone"); }), "不存在：gone");
  EXPECT_TRUE(stdfs::exists(ws.path()));
}

TEST(Declarations, OfferSixToolsInTheirFixedShape) {
  TempDir ws;
  // The whole dump is compared, so the order of members counts as well as the wording: "type"
  // comes before "name" and "description", which a JSON type that sorts its keys would not give.
  // `list_files` has no "required" member because its only argument has a default.
  EXPECT_EQ(LocalTools(ws.path()).declarations().dump(),
            R"([{"type":"function","name":"run_command","description":"在本机执行 shell 命令。这是你主要的干活方式。",)"
            R"("parameters":{"type":"object","properties":{"cmd":{"type":"string","description":"要执行的命令"},)"
            R"("cwd":{"type":"string","description":"相对工作目录，默认当前目录"}},"required":["cmd"]}},)"
            R"({"type":"function","name":"read_file","description":"读取文本文件",)"
            R"("parameters":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}},)"
            R"({"type":"function","name":"write_file","description":"创建或覆盖文件，这是把成果交给用户的方式",)"
            R"("parameters":{"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}},)"
            R"("required":["path","content"]}},)"
            R"({"type":"function","name":"list_files","description":"列出目录内容",)"
            R"("parameters":{"type":"object","properties":{"path":{"type":"string","description":"默认当前目录"}}}},)"
            R"({"type":"function","name":"delete_file","description":"删除文件或目录",)"
            R"("parameters":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}},)"
            R"({"type":"function","name":"edit_file","description":"修改已有文件：把文件中的 old_text 原样替换成 new_text。)"
            R"(改已有文件时优先用它，不要用 write_file 重写整个文件。old_text 必须与文件内容逐字一致（包括空格、缩进和换行），)"
            R"(并且在文件中只出现一次：多带几行上下文来唯一定位，或者把 replace_all 设为 true 替换所有出现处。",)"
            R"("parameters":{"type":"object","properties":{"path":{"type":"string"},)"
            R"("old_text":{"type":"string","description":"要替换的原文，从文件中原样复制"},)"
            R"("new_text":{"type":"string","description":"替换成的新内容"},)"
            R"("replace_all":{"type":"boolean","description":"替换所有出现处，默认 false"}},)"
            R"("required":["path","old_text","new_text"]}}])");
}

TEST(Dispatch, TurnsEveryOutcomeIntoText) {
  TempDir root;
  // The workspace is one level below the temporary folder, so "../x" leads to a place that this
  // test still owns.
  stdfs::path ws = root / "ws";
  testing::write(ws / "note.txt", "hi");
  // The prefixes differ by kind: a ToolError is reported after "执行失败：", while a missing argument
  // or an unknown tool has a sentence of its own. With both arguments of `write_file` missing, the
  // path is named, being the first one required. The last case finds note.txt by its bare name, so
  // a command without "cwd" runs in the workspace.
  struct Case {
    const char* name;
    std::string tool;
    Json args;
    std::string want;
  };
  std::vector<Case> cases = {
      {"success", "read_file", {{"path", "note.txt"}}, "hi"},
      {"list defaults to the workspace", "list_files", Json::object(), "-         2 note.txt"},
      {"tool error", "read_file", {{"path", "none.txt"}}, "执行失败：文件不存在：none.txt"},
      {"confinement", "read_file", {{"path", "../x"}},
       "执行失败：只能操作工作目录内的文件（" + ws.string() + "）。需要访问其他位置，可以在页面的「账户」菜单里换工作目录，或者把 config.json 里的 permissions 改成 \"full\" 后重启助手。"},
      {"missing cmd", "run_command", {{"cwd", "."}}, "缺少参数：'cmd'"},
      {"first missing key in order", "write_file", Json::object(), "缺少参数：'path'"},
      {"missing content", "write_file", {{"path", "x"}}, "缺少参数：'content'"},
      {"unknown tool", "frobnicate", Json::object(), "未知工具：frobnicate"},
      {"refused command", "run_command", {{"cmd", "reboot"}}, "执行失败：命令被安全策略拒绝：reboot"},
      {"command with default folder", "run_command", {{"cmd", std::string(platform::IS_WINDOWS ? "type note.txt" : "cat note.txt")}}, "退出码 0\nhi"},
  };
  LocalTools tools(ws);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::run_sync(tools.dispatch(c.tool, c.args)), c.want);
  }
}

TEST(Dispatch, ReportsOtherFailuresWithTheirKind) {
  TempDir ws;
  LocalTools tools(ws.path());
  std::string wrong_type = testing::run_sync(tools.dispatch("read_file", {{"path", 5}}));
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(wrong_type.rfind("执行异常：ValueError: ", 0), 0u) << wrong_type;
  EXPECT_FALSE(stdfs::exists(ws / "5"));

  // The explicit length keeps the NUL inside the path. Cut at that byte, the path would be a plain
  // "a" and the write would succeed.
  std::string nul = testing::run_sync(tools.dispatch("write_file", {{"path", std::string("a\0b", 3)}, {"content", ""}}));
  EXPECT_EQ(nul.rfind("执行异常：ValueError: ", 0), 0u) << nul;

  // A regular file stands where the write needs a folder, so the failure comes from the file
  // system and is reported as OSError, not as a ToolError.
  testing::write(ws / "file", "f");
  std::string fs_error = testing::run_sync(tools.dispatch("write_file", {{"path", "file/inner.txt"}, {"content", "x"}}));
  EXPECT_EQ(fs_error.rfind("执行异常：OSError: ", 0), 0u) << fs_error;
  EXPECT_EQ(testing::slurp(ws / "file"), "f");
}

}  // namespace
}  // namespace orvantis::tools
