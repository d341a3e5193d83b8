/*
 * Exercises LocalTools on real temporary workspaces: listing files, packing them into a ZIP,
 * reading one for display and running one as a script. Each test writes a small tree, fixes
 * modification times where order or time matters, then compares the results with exact expected
 * values. Archives are opened again with libzip through read_zip, so names, contents, methods and
 * times are checked as another program would see them. The file returned by zip_all stays on disk,
 * so a test reads it first and then removes it itself. Tests that depend on links or POSIX shells
 * skip themselves on Windows.
 */
#include "agent/tools/tools.h"

#include <zip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/fs.h"
#include "helpers.h"

namespace orvantis::tools {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// An even number of seconds: the basic time field of a ZIP entry counts in steps of two, so an odd
// value could not come back unchanged.
constexpr std::int64_t BASE_TIME = 1700000000;

void set_mtime(const stdfs::path& p, std::int64_t secs) {
  using namespace std::chrono;
  // The epoch of file_clock is up to the standard library, so Unix seconds must be converted
  // through from_sys rather than used as a raw count.
  stdfs::last_write_time(p, file_clock::from_sys(sys_seconds(seconds(secs))));
}

std::vector<std::string> paths_of(const std::vector<WalkEntry>& entries) {
  std::vector<std::string> out;
  for (const WalkEntry& e : entries) out.push_back(e.path);
  return out;
}

struct ZipMember {
  std::string name;
  std::string content;
  int method;
  std::int64_t mtime;
};

// Returns the members in archive order, which the tests compare by index. An archive that cannot
// be opened records a test failure and gives an empty list, so callers need no null check.
std::vector<ZipMember> read_zip(const stdfs::path& file) {
  int err = 0;
  zip_t* za = zip_open(fs::utf8(file).c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr) << "error " << err;
  std::vector<ZipMember> out;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    // st.size is the uncompressed size, so the buffer is made full length first and zip_fread
    // fills it in place.
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, i, 0);
    zip_fread(f, content.data(), st.size);
    zip_fclose(f);
    // st.name belongs to the open archive; the copy into a std::string has to happen before
    // zip_close.
    out.push_back({st.name, content, st.comp_method, st.mtime});
  }
  zip_close(za);
  return out;
}

TEST(WalkFiles, ListsOnlyVisibleFilesOutsideSkippedFolders) {
  if (platform::IS_WINDOWS) GTEST_SKIP() << "links need a privilege the test cannot count on under Windows";
  TempDir ws;
  for (const char* f : {"node_modules/x.js", ".env", ".github/ci.yml", "src/a.py", "__pycache__/a.pyc",
                        "src/.venv/lib.py", "a-c/z.txt", "a/b/y.txt"})
    testing::write(ws / f, "12345");
  testing::write(ws / "outside/target.txt", "123");
  stdfs::create_symlink(ws / "outside/target.txt", ws / "src/link.txt");
  stdfs::create_directory_symlink(ws / "src", ws / "linked-folder");
  // With its target gone, src/link.txt now dangles, just like dangling.txt below; neither may
  // appear in the listing.
  stdfs::remove_all(ws / "outside");
  testing::write(ws / "real.txt", "0123456789");
  stdfs::create_symlink(ws / "real.txt", ws / "src/to-real.txt");
  stdfs::create_symlink(ws / "gone", ws / "dangling.txt");
  for (const auto& e : stdfs::recursive_directory_iterator(ws.path())) {
    // last_write_time follows links and throws on a dangling one, so links are left out; real.txt
    // gets its time directly and src/to-real.txt shows it.
    if (!e.is_symlink()) set_mtime(e.path(), BASE_TIME);
  }

  std::vector<WalkEntry> got = LocalTools(ws.path()).walk_files();
  // All times are equal, so path order decides. It goes folder by folder: "a/b/y.txt" precedes
  // "a-c/z.txt", although '-' sorts before '/' in a plain string comparison. The files under
  // linked-folder do not show up a second time.
  EXPECT_EQ(paths_of(got), (std::vector<std::string>{".github/ci.yml", "a/b/y.txt", "a-c/z.txt", "real.txt",
                                                     "src/a.py", "src/to-real.txt"}));
  EXPECT_EQ(got.back().size, 10u);  // a link counts with the file it points to
  EXPECT_EQ(got.back().mtime, BASE_TIME);
  EXPECT_EQ(to_json(got.front()).dump(), R"({"path":".github/ci.yml","size":5,"mtime":1700000000})");
}

// Every way a link can lead out of the workspace, beside links that stay inside; the
// listing and the archive keep exactly the links that `resolve` accepts.
TEST(WalkFiles, LinksOutOfTheWorkspaceAreNeitherListedNorPacked) {
  if (platform::IS_WINDOWS) GTEST_SKIP() << "links need a privilege the test cannot count on under Windows";
  TempDir root;
  stdfs::path ws = root / "work";
  testing::write(root / "outside/secret.txt", "SECRET");
  testing::write(ws / "real.txt", "inside");
  testing::write(ws / "sub/deep.txt", "deep");
  stdfs::create_directory_symlink(root / "outside", ws / "outdir");
  stdfs::create_directory_symlink(ws / "sub", ws / "indir");
  // A relative target is resolved from the folder holding the link: "../real.txt" in sub/ stays in
  // the workspace, while "../../outside/secret.txt" climbs one level above it. `inside` tells
  // where the whole chain ends, so chain-out.txt is false although its direct target lies in the
  // workspace.
  struct Link {
    const char* name;
    stdfs::path target;
    bool inside;
  } links[] = {
      {"abs-in.txt", ws / "real.txt", true},
      {"rel-in.txt", "real.txt", true},
      {"sub/up-in.txt", "../real.txt", true},
      {"through-in-folder.txt", "indir/deep.txt", true},
      {"abs-out.txt", root / "outside/secret.txt", false},
      {"rel-out.txt", "../outside/secret.txt", false},
      {"sub/climb-out.txt", "../../outside/secret.txt", false},
      {"through-out-folder.txt", "outdir/secret.txt", false},
      {"chain-out.txt", "abs-out.txt", false},
      {"loop-a.txt", "loop-b.txt", false},
      {"loop-b.txt", "loop-a.txt", false},
  };
  // Creating a link does not need its target to exist, which is what lets loop-a.txt and
  // loop-b.txt point at each other.
  for (const Link& l : links) stdfs::create_symlink(l.target, ws / l.name);

  for (std::string permissions : {"restricted", "full"}) {
    SCOPED_TRACE(permissions);
    LocalTools tools(ws, permissions);
    std::vector<std::string> listed = paths_of(tools.walk_files());
    Archive a = tools.zip_all();
    std::vector<ZipMember> packed = read_zip(a.file);
    stdfs::remove(a.file);
    for (const Link& l : links) {
      SCOPED_TRACE(l.name);
      // Full permissions also admit the links that lead out, but a loop has no file at its end and
      // stays unreadable in both modes. The rfind at position 0 is a "starts with" test.
      bool readable = l.inside || (permissions == "full" && std::string(l.name).rfind("loop", 0) != 0);
      bool in_list = std::find(listed.begin(), listed.end(), l.name) != listed.end();
      auto member = std::find_if(packed.begin(), packed.end(), [&](const ZipMember& m) { return m.name == l.name; });
      EXPECT_EQ(in_list, readable);
      EXPECT_EQ(member != packed.end(), readable);
      if (member != packed.end() && l.inside) { EXPECT_NE(member->content, "SECRET"); }
    }
    // Looks at every member, not just the links in the table, so a secret packed under another
    // name such as outdir/secret.txt would be caught too.
    for (const ZipMember& m : packed) {
      if (permissions != "full") { EXPECT_NE(m.content, "SECRET") << m.name; }
    }
    EXPECT_NE(std::find(listed.begin(), listed.end(), "sub/deep.txt"), listed.end());
  }
}

TEST(WalkFiles, KeepsTheFirstFilesInPathOrderThenNewestFirst) {
  TempDir ws;
  for (int i = 0; i < 500; ++i) {
    stdfs::path p = ws / fmt::format("f{:03}.txt", i);
    testing::write(p, "x");
    // Times repeat every 100 files: f000, f100, f200, f300 and f400 share the oldest one, and f099
    // to f499 the newest.
    set_mtime(p, BASE_TIME + i % 100);
  }
  std::vector<WalkEntry> got = LocalTools(ws.path()).walk_files();
  ASSERT_EQ(got.size(), 400u);
  std::vector<std::string> want;
  // The cut to 400 comes before the sort by time, so f400 to f499 are missing even though f499 is
  // among the newest. The expected list starts f099, f199, f299, f399, then f098, with path order
  // inside each equal time.
  for (int age = 99; age >= 0; --age) {
    for (int i = age; i < 400; i += 100) want.push_back(fmt::format("f{:03}.txt", i));
  }
  EXPECT_EQ(paths_of(got), want);
  EXPECT_EQ(LocalTools(ws.path()).walk_files(3).size(), 3u);
}

// The skipped folder name sits above the workspace root here, so the rule covers the full path and
// not just the part below the root.
TEST(WalkFiles, WorkspaceInsideASkippedFolderHasNoFiles) {
  TempDir root;
  testing::write(root / "venv/project/main.py", "print(1)");
  LocalTools tools(root / "venv/project");
  EXPECT_TRUE(tools.walk_files().empty());
  Archive a = tools.zip_all();
  EXPECT_EQ(a.entries, 0u);
  // A ZIP without members is just its end-of-central-directory record, 22 bytes when it has no
  // comment.
  EXPECT_EQ(stdfs::file_size(a.file), 22u);
  EXPECT_TRUE(read_zip(a.file).empty());
  stdfs::remove(a.file);
}

// What does not shrink is stored; the rest is deflated, whether it is packed whole or
// streamed (past 8 MB); every member reads back as it was.
TEST(ZipAll, StoresWhatDoesNotShrinkAndDeflatesTheRest) {
  TempDir ws;
  std::string noise(300000, '\0');
  std::uint32_t x = 12345;
  // A fixed seed and wrapping 32-bit arithmetic give the same bytes on every run; the top byte of
  // each state is varied enough that deflate cannot shrink it.
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  std::string big;
  while (big.size() < (9u << 20)) big += "line " + std::to_string(big.size()) + " of a large text file\n";
  testing::write(ws / "big.log", big);
  testing::write(ws / "empty.txt", "");
  testing::write(ws / "noise.bin", noise);
  testing::write(ws / "text.txt", std::string(70000, 't'));
  Archive a = LocalTools(ws.path()).zip_all();
  std::vector<ZipMember> got = read_zip(a.file);
  stdfs::remove(a.file);
  struct Want {
    std::string name;
    // A reference, so each row must name a string that outlives the table; that is why `empty` and
    // `text` are variables and not temporaries.
    const std::string& content;
    int method;
  };
  std::string empty, text(70000, 't');
  std::vector<Want> want = {{"big.log", big, ZIP_CM_DEFLATE},
                            {"empty.txt", empty, ZIP_CM_STORE},
                            {"noise.bin", noise, ZIP_CM_STORE},
                            {"text.txt", text, ZIP_CM_DEFLATE}};
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].method, want[i].method);
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of content.
    EXPECT_TRUE(got[i].content == want[i].content);
  }
}

TEST(ZipAll, PacksEveryWalkedFileWithDeflateAndItsTime) {
  TempDir ws;
  testing::write(ws / "b.txt", std::string(100000, 'b'));
  testing::write(ws / fs::u8path("a/中文.md"), "你好");
  testing::write(ws / "node_modules/x.js", "skipped");
  testing::write(ws / ".hidden", "skipped");
  set_mtime(ws / "b.txt", BASE_TIME);
  set_mtime(ws / fs::u8path("a/中文.md"), 0);  // before 1980: clamped, not refused

  // The packing tells how far it has got, ending with every file and byte.
  std::vector<std::pair<std::size_t, std::uintmax_t>> steps;
  Archive a = LocalTools(ws.path()).zip_all([&](std::size_t files, std::uintmax_t bytes) { steps.emplace_back(files, bytes); });
  ASSERT_FALSE(steps.empty());
  // Pairs compare by file count first and then by bytes, so sorted means progress never runs
  // backwards.
  EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
  // Bytes are counted before compression: 100000 for b.txt plus 6 for two Chinese characters of
  // three UTF-8 bytes each.
  EXPECT_EQ(steps.back(), (std::pair<std::size_t, std::uintmax_t>{2, 100000 + 6}));
  EXPECT_EQ(a.entries, 2u);
  if (!platform::IS_WINDOWS) {  // Windows keeps no POSIX permission bits
    EXPECT_EQ(stdfs::status(a.file).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
  }
  std::vector<ZipMember> got = read_zip(a.file);
  stdfs::remove(a.file);
  ASSERT_EQ(got.size(), 2u);
  // The archive keeps path order, unlike walk_files: b.txt is far newer, yet comes second.
  EXPECT_EQ(got[0].name, "a/中文.md");
  EXPECT_EQ(got[0].content, "你好");
  EXPECT_EQ(got[1].name, "b.txt");
  EXPECT_EQ(got[1].content, std::string(100000, 'b'));
  EXPECT_EQ(got[1].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(got[1].mtime, BASE_TIME);
}

TEST(ReadForView, GivesTheRecordForEachKindOfFile) {
  TempDir ws;
  testing::write(ws / "exact.txt", std::string(300000, 'x'));
  testing::write(ws / "over.txt", std::string(300001, 'x'));
  testing::write(ws / "bad.txt", "ok\xff");
  testing::write(ws / "bom.txt", "\xEF\xBB\xBFhi\r\nthere");
  testing::write(ws / "empty.txt", "");
  testing::write(ws / "pic.PNG", "");
  // Grows the file to 5242880 bytes without writing them. It is still reported as an image, so the
  // upper-case suffix counts and the text size limit does not apply.
  stdfs::resize_file(ws / "pic.PNG", 5 << 20);
  testing::write(ws / "notes.ts", "let x = 1;");
  LocalTools tools(ws.path());

  struct Case {
    std::string path;
    std::string want;  // the record without its content
  };
  // The text limit is inclusive: 300000 bytes pass, 300001 do not, and 300001 / 1024 is shown
  // rounded down as 292 KB. The byte 0xFF never occurs in UTF-8, which makes bad.txt binary. The
  // path comes back as it was asked for, "./" included.
  std::vector<Case> cases = {
      {"pic.PNG", R"({"kind":"image","size":5242880,"path":"pic.PNG"})"},
      {"exact.txt", R"({"kind":"text","size":300000,"path":"exact.txt","runnable":false})"},
      {"over.txt", R"({"kind":"too_big","size":300001,"path":"over.txt","message":"文件太大（292 KB），这里看不了，下载后打开吧。"})"},
      {"bad.txt", R"({"kind":"binary","size":3,"path":"bad.txt","message":"这是二进制文件，这里看不了，下载后打开吧。"})"},
      {"./bom.txt", R"({"kind":"text","size":12,"path":"./bom.txt","runnable":false})"},
      {"empty.txt", R"({"kind":"text","size":0,"path":"empty.txt","runnable":false})"},
      {"notes.ts", R"({"kind":"text","size":10,"path":"notes.ts","runnable":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Json got = tools.read_for_view(c.path);
    Json without_content = got;
    without_content.erase("content");
    EXPECT_EQ(without_content.dump(), c.want);
  }
  // The byte order mark is kept while CRLF becomes LF, so the content has 11 bytes although the
  // record gives the 12 on disk.
  EXPECT_EQ(tools.read_for_view("bom.txt")["content"], "\xEF\xBB\xBFhi\nthere");
  EXPECT_EQ(tools.read_for_view("exact.txt")["content"].get<std::string>().size(), 300000u);
  try {
    tools.read_for_view("missing.txt");
    ADD_FAILURE();
  } catch (const ToolError& e) {
    EXPECT_EQ(e.message(), "文件不存在：missing.txt");
  }
}

TEST(Runners, FollowTheSuffixAndTheSearchPath) {
  if (platform::IS_WINDOWS) GTEST_SKIP() << "the runners by suffix are the POSIX shells'; cmd.exe runs .bat itself";
  TempDir ws;
  testing::write(ws / "TOOL.PY", "print('hi')");
  testing::write(ws / "job.sh", "echo hi");
  testing::write(ws / ".bashrc", "echo hi");
  LocalTools tools(ws.path());

  EXPECT_EQ(runnable_with(ws / "job.sh"), (std::vector<std::string>{fs::which("bash").string()}));
  EXPECT_FALSE(runnable_with(ws / ".bashrc"));
  EXPECT_FALSE(runnable_with(ws / "notes.ts"));
  std::optional<std::vector<std::string>> py = runnable_with(ws / "TOOL.PY");
  if (!py) GTEST_SKIP() << "no Python interpreter on this machine";
  // "-u" turns off Python's output buffering.
  EXPECT_EQ(py->back(), "-u");
  EXPECT_TRUE(tools.read_for_view("TOOL.PY")["runnable"].get<bool>());

  TempDir empty_path;
  // With PATH pointing at an empty folder no interpreter can be found. The same `tools` object now
  // answers differently, so the lookup happens on each call and is not remembered.
  ScopedEnv path("PATH", empty_path.path().string());
  EXPECT_FALSE(runnable_with(ws / "TOOL.PY"));
  EXPECT_FALSE(tools.read_for_view("TOOL.PY")["runnable"].get<bool>());
  try {
    testing::run_sync(tools.run_file("TOOL.PY"));
    ADD_FAILURE();
  } catch (const ToolError& e) {
    EXPECT_EQ(e.message(), "这种文件不知道该怎么运行");
  }
}

TEST(RunFile, RunsInTheWorkspaceWithUnbufferedPython) {
  TempDir ws;
  testing::write(ws / "data.txt", "from the workspace");
  // Opening data.txt by its bare name works only when the run starts in the workspace root rather
  // than in sub/. The lone 0xFF on stderr is invalid UTF-8 and must come back as U+FFFD, or the
  // result could not be dumped as JSON.
  testing::write(ws / "sub/job.py",
                 "import os, sys\n"
                 "print(open('data.txt').read(), os.environ['PYTHONUNBUFFERED'], os.environ.get('ORVANTIS'))\n"
                 "sys.stderr.buffer.write(b'\\xff')\n"
                 "sys.exit(3)\n");
  LocalTools tools(ws.path());
  if (!runnable_with(ws / "sub/job.py")) GTEST_SKIP() << "no Python interpreter on this machine";
  RunResult r = testing::run_sync(tools.run_file("sub/job.py"));
  // The literal is split because escapes such as \xEF are not interpreted inside a raw string.
  EXPECT_EQ(to_json(r).dump(), R"({"exit_code":3,"stdout":"from the workspace 1 None\n","stderr":")"
                                   "\xEF\xBF\xBD" R"("})");
}

TEST(RunFile, TimeLimitGives124AndKillsTheRun) {
  if (platform::IS_WINDOWS) GTEST_SKIP() << "the run is a POSIX shell script";
  TempDir ws;
  // The background sleep records its pid, so the test can check that the time limit ends the
  // script's children as well as the shell.
  testing::write(ws / "slow.sh", "sleep 30 & echo $! > bg.pid\necho early\nsleep 30\n");
  LocalTools tools(ws.path());
  RunResult r = testing::run_sync(tools.run_file("slow.sh", 1));
  EXPECT_EQ(r.exit_code, 124);
  // "early" was printed before the limit, but a run that is cut off gives back no partial output,
  // just the message in err.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "运行超过 1 秒，已中止");
  EXPECT_TRUE(testing::ends(std::stoi(testing::slurp(ws / "bg.pid"))));

  testing::write(ws / "wide.sh", "head -c 30000 /dev/zero | tr '\\0' x; exit 0\n");
  // Of the 30000 characters written, 24000 are kept, with no note about the cut in the output.
  EXPECT_EQ(testing::run_sync(tools.run_file("wide.sh")).out, std::string(24000, 'x'));
  EXPECT_THROW(testing::run_sync(tools.run_file("nothing.sh")), ToolError);
}

}  // namespace
}  // namespace orvantis::tools
