// The workspace file routes on the real bridge: the tree the explorer draws, inline
// views behind the soft guard and their sandbox, downloads, the archive and file runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "routes_fixture.h"

namespace orvantis::bridge {
namespace {

using FileRoutes = RoutesTest;

// The tree without sizes and times, which the test does not control.
Json shape(const Json& nodes) {
  // Starting from an explicit array makes an empty tree or folder compare equal to Json::array();
  // a default-constructed value would be null.
  Json out = Json::array();
  for (const Json& n : nodes) {
    if (n["type"] == "dir") out.push_back(Json{{"dir", n["path"]}, {"name", n["name"]}, {"children", shape(n["children"])}});
    else out.push_back(Json{{"file", n["path"]}, {"name", n["name"]}});
  }
  return out;
}

TEST_F(FileRoutes, EmptyWorkspaceHasNoFilesAndNoArchive) {
  start();
  auto r = get("/local/files");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["workspace"], ws().string());
  EXPECT_EQ(body(r)["files"], Json::array());
  EXPECT_EQ(body(r)["tree"], Json::array());

  // With nothing to pack, the route answers 404 with a message instead of sending an empty
  // archive.
  auto zip = get("/local/files/zip");
  EXPECT_EQ(zip.status, 404);
  EXPECT_EQ(detail(zip), "还没有产出文件");
}

TEST_F(FileRoutes, AVanishedWorkspaceIsSaidToBeGoneWithTheWayToPickAnother) {
  start();
  // The folder has to go after the start, so that the running bridge already holds it as its
  // workspace when it disappears.
  stdfs::remove_all(ws());
  for (const char* route : {"/local/files", "/local/files/zip"}) {
    SCOPED_TRACE(route);
    auto r = get(route);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(detail(r), "工作目录不见了：" + ws().string() +
                             "。它可能被删除或移走了，请在「账户」菜单里点「换工作目录」，另选一个文件夹。");
  }
  // No restart comes between, so the listing has to look at the folder afresh on the request and
  // not remember the failure.
  stdfs::create_directories(ws());
  EXPECT_EQ(get("/local/files").status, 200) << "the same folder made again is listed";
}

TEST_F(FileRoutes, TreePutsFoldersFirstByCodePointAndAnyFolderNameIsJustAFolder) {
  // Every file holds its own relative path as its content, which fixes the sizes: "a.txt" is 5
  // bytes long. The folders called "children" and "files" share their names with keys of the
  // reply, so a tree builder that mixed up names and keys would show here.
  for (const char* f : {"b.txt", "src/a.md", "src/lib/x.csv", "Docs/z.md", "children/files/c.txt", "files/f.txt", "a.txt"})
    write(ws() / f, f);
  start();
  auto r = get("/local/files");
  ASSERT_EQ(r.status, 200) << r.body;
  // Uppercase "D" (0x44) comes before "c" (0x63) by code point. Inside src the folder lib precedes
  // a.md although "a" sorts before "l", because folders go ahead of files at every level.
  Json want = Json::parse(R"([
    {"dir": "Docs", "name": "Docs", "children": [{"file": "Docs/z.md", "name": "z.md"}]},
    {"dir": "children", "name": "children", "children": [
      {"dir": "children/files", "name": "files", "children": [{"file": "children/files/c.txt", "name": "c.txt"}]}]},
    {"dir": "files", "name": "files", "children": [{"file": "files/f.txt", "name": "f.txt"}]},
    {"dir": "src", "name": "src", "children": [
      {"dir": "src/lib", "name": "lib", "children": [{"file": "src/lib/x.csv", "name": "x.csv"}]},
      {"file": "src/a.md", "name": "a.md"}]},
    {"file": "a.txt", "name": "a.txt"},
    {"file": "b.txt", "name": "b.txt"}
  ])");
  EXPECT_EQ(shape(body(r)["tree"]), want);

  // A file node is the walk entry with its kind and name in front.
  Json node = body(r)["tree"][4];
  // Index 4 is a.txt, the first entry after the four top-level folders. The keys are gathered by
  // iteration because their order is part of what is checked.
  std::vector<std::string> keys;
  for (auto it = node.begin(); it != node.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "name", "path", "size", "mtime"}));
  EXPECT_EQ(node["size"], 5);
  // The flat list counts files alone; the folders appear only in the tree.
  EXPECT_EQ(body(r)["files"].size(), 7u);
}

TEST_F(FileRoutes, RawViewTakesTheTokenFromHeaderOrNonEmptyQueryOnly) {
  write(ws() / "page.html", "<script>alert(1)</script>");
  start();
  struct Case {
    const char* name;
    std::string header;  // empty: not sent
    std::string query;   // appended to the target as it is
    int want;
  };
  // One right token is enough: a wrong header does not spoil a right query. The wrong query drops
  // the first character and appends an "x", so it keeps the right length and has to be refused for
  // its content.
  std::vector<Case> cases = {
      {"header", token, "", 200},
      {"query", "", "&token=" + token, 200},
      {"query right, header wrong", "x", "&token=" + token, 200},
      {"wrong query", "", "&token=" + token.substr(1) + "x", 403},
      {"empty query", "", "&token=", 403},
      {"nothing", "", "", 403},
      {"wrong header", token + "x", "", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.header.empty()) h.emplace_back("X-Local-Token", c.header);
    // Calls the HTTP helper directly because get() would add the right header to every request and
    // hide what the query does.
    auto r = testing::http(port, "GET", "/local/file/raw?path=page.html" + c.query, "", h);
    EXPECT_EQ(r.status, c.want);
    if (c.want == 403) {
      EXPECT_EQ(detail(r), "本机令牌不正确");
    }
  }
}

TEST_F(FileRoutes, RawViewIsSandboxedAndTypedByExtension) {
  write(ws() / "page.html", "<h1>hi</h1>");
  // The explicit length of 10 keeps the two trailing NUL bytes; built from the literal alone, the
  // string would end after 8 bytes.
  write(ws() / "pic.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  write(ws() / "notes.unknownext", "plain");
  write(ws() / "dir/inner.txt", "x");
  start();

  auto page = get("/local/file/raw?path=page.html");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<h1>hi</h1>");
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  // The sandbox list has no allow-same-origin, so the page may run scripts but gets an opaque
  // origin and does not act as the bridge's own.
  EXPECT_EQ(page.header("content-security-policy"),
            "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads; worker-src 'none'; "
            "frame-ancestors 'none'");
  EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(page.header("referrer-policy"), "no-referrer");
  // An attachment disposition would make the browser save the page; the raw view has to show it
  // inline.
  EXPECT_EQ(page.header("content-disposition"), "");

  auto pic = get("/local/file/raw?path=pic.png");
  EXPECT_EQ(pic.header("content-type"), "image/png");
  EXPECT_EQ(pic.body, std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  EXPECT_EQ(get("/local/file/raw?path=notes.unknownext").header("content-type"), "text/plain; charset=utf-8");

  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string detail_prefix;
  };
  // "dir" exists, through inner.txt, yet gets the same 404 as a missing name. The NUL byte travels
  // percent-encoded and is refused after decoding.
  std::vector<Case> cases = {
      {"folder", "dir", 404, "文件不存在"},
      {"missing", "nope.txt", 404, "文件不存在"},
      {"outside", "../outside.txt", 400, "只能操作工作目录内的文件"},
      {"NUL byte", "a%00b", 400, "路径中含有空字节"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* route : {"/local/file/raw", "/local/files/download"}) {
      auto r = get(std::string(route) + "?path=" + c.path);
      EXPECT_EQ(r.status, c.status) << route;
      // rfind with position 0 is a starts-with test, so the rest of the message may vary.
      EXPECT_EQ(detail(r).rfind(c.detail_prefix, 0), 0u) << route << ": " << detail(r);
    }
  }
  // A missing path parameter is a malformed request (422), unlike a path that is present but
  // refused (400).
  EXPECT_EQ(get("/local/file/raw").status, 422);
}

TEST_F(FileRoutes, DownloadNamesAreQuotedWhenPlainAndEncodedOtherwise) {
  struct Case {
    const char* file;
    const char* query;
    const char* want;
  };
  // The query column is already percent-encoded because it goes into the request target unchanged.
  // A space, a non-ASCII letter or a quote switches the header to the filename* form. The files
  // lie under out/, and only the last path component may appear in the name.
  std::vector<Case> cases = {
      {"report-2.v1_x.pdf", "report-2.v1_x.pdf", "attachment; filename=\"report-2.v1_x.pdf\""},
      {"my notes.txt", "my%20notes.txt", "attachment; filename*=utf-8''my%20notes.txt"},
      {"报告.md", "%E6%8A%A5%E5%91%8A.md", "attachment; filename*=utf-8''%E6%8A%A5%E5%91%8A.md"},
      {"say\"hi\".txt", "say%22hi%22.txt", "attachment; filename*=utf-8''say%22hi%22.txt"},
  };
  for (const Case& c : cases) write(ws() / "out" / c.file, std::string("content of ") + c.file);
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = get(std::string("/local/files/download?path=out/") + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-disposition"), c.want);
    EXPECT_EQ(r.body, std::string("content of ") + c.file);
  }
}

TEST_F(FileRoutes, ArchiveUnpacksToTheWorkspaceFiles) {
  // The explicit length of 5 keeps the leading NUL in blob.dat, which would otherwise cut the
  // literal to nothing. The long run of "z" gives the archive a larger entry.
  std::map<std::string, std::string> files = {
      {"a.txt", "alpha\n"},
      {"src/lib/数据.csv", "1,2,3\n"},
      {"bin/blob.dat", std::string("\0\1\2\xff\xfe", 5) + std::string(100000, 'z')},
  };
  for (const auto& [p, bytes] : files) write(ws() / p, bytes);
  // Not entered in `files`, so the final comparison fails if the archive contains it.
  write(ws() / "node_modules/skip.js", "skipped");
  start();

  auto r = get("/local/files/zip");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/zip");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"orvantis-files.zip\"");

  write(tmp / "out.zip", r.body);
  stdfs::path out = tmp / "unpacked";
  std::string cmd = "unzip -q '" + (tmp / "out.zip").string() + "' -d '" + out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Keyed by path relative to the unpacked folder, so one map comparison finds missing, extra and
  // altered files.
  std::map<std::string, std::string> got;
  for (const auto& e : stdfs::recursive_directory_iterator(out))
    if (e.is_regular_file()) got[stdfs::relative(e.path(), out).string()] = read(e.path());
  EXPECT_EQ(got, files);
}

TEST_F(FileRoutes, LinksOutOfTheWorkspaceAreLeftOutOfListTreeAndArchive) {
  write(tmp / "secret.txt", "SECRET");
  write(ws() / "notes/a.txt", "inside");
  stdfs::create_symlink(tmp / "secret.txt", ws() / "notes/leak.txt");
  // A relative link target is resolved from the link's own folder: notes/../notes/a.txt is still
  // inside the workspace, so this link stays listed.
  stdfs::create_symlink("../notes/a.txt", ws() / "notes/alias.txt");
  start();

  // The rule the listing follows is the one the preview applies.
  EXPECT_EQ(get("/local/file?path=notes/leak.txt").status, 400);
  EXPECT_EQ(get("/local/file?path=notes/alias.txt").status, 200);

  Json listing = body(get("/local/files"));
  Json paths = Json::array();
  for (const Json& f : listing["files"]) paths.push_back(f["path"]);
  // Sorted because the order of the flat list is not what this test checks.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, Json::array({"notes/a.txt", "notes/alias.txt"}));
  EXPECT_EQ(shape(listing["tree"]),
            Json::parse(R"([{"dir":"notes","name":"notes","children":[
                {"file":"notes/a.txt","name":"a.txt"},{"file":"notes/alias.txt","name":"alias.txt"}]}])"));

  auto zip = get("/local/files/zip");
  ASSERT_EQ(zip.status, 200);
  // A zip stores entry names uncompressed in its headers, so a plain byte search finds them.
  EXPECT_EQ(zip.body.find("leak.txt"), std::string::npos);
  EXPECT_NE(zip.body.find("alias.txt"), std::string::npos);
}

// A file that keeps being swapped for a link to a secret outside the workspace, between
// the routes' check of the path and their opening of it: no reply ever carries the secret.
TEST_F(FileRoutes, AFileSwappedForALinkOutNeverLeaksThroughTheFileRoutes) {
  write(tmp / "secret.txt", "SECRET");
  write(ws() / "file.txt", "INSIDE");
  start();
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) {
      // The next version is prepared under another name and renamed over file.txt, which replaces
      // it in one step; requests meet either the file or the link, not a gap.
      stdfs::path next = ws() / ".next";
      // Error codes instead of exceptions: one escaping the thread function would terminate the
      // whole test program.
      std::error_code ec;
      // A leftover link has to go first, or the write below would follow it and overwrite the
      // secret with "INSIDE", leaving nothing to detect.
      stdfs::remove(next, ec);
      if (i % 2) stdfs::create_symlink(tmp / "secret.txt", next, ec);
      else write(next, "INSIDE");
      stdfs::rename(next, ws() / "file.txt", ec);
    }
  });
  int served = 0, leaked = 0;
  for (int i = 0; i < 150; ++i) {
    for (const char* route : {"/local/file/raw", "/local/files/download", "/local/file"}) {
      auto r = get(std::string(route) + "?path=file.txt");
      if (r.body.find("SECRET") != std::string::npos) ++leaked;
      if (r.status == 200) ++served;
    }
  }
  stop = true;
  // Joined before the test returns, since the thread uses locals and the temporary folder.
  swapper.join();
  EXPECT_EQ(leaked, 0);
  // Guards against an empty success: if every request were refused, nothing could leak either.
  EXPECT_GT(served, 0);
}

TEST_F(FileRoutes, PreviewAndRun) {
  write(ws() / "sub/job.sh", "echo out; echo err >&2; cat marker; exit 3\n");
  write(ws() / "marker", "from-workspace");
  start();

  auto view = get("/local/file?path=sub/job.sh");
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(body(view)["kind"], "text");
  EXPECT_EQ(body(view)["path"], "sub/job.sh");
  EXPECT_EQ(get("/local/file?path=../x").status, 400);

  // The script runs in the workspace, not in its own folder.
  auto run = post("/local/file/run", Json{{"path", "sub/job.sh"}});
  ASSERT_EQ(run.status, 200) << run.body;
  // A script that fails is still a completed run, so its exit code 3 comes inside a 200 reply. The
  // marker file has no final newline, hence none at the end of stdout.
  EXPECT_EQ(body(run), (Json{{"exit_code", 3}, {"stdout", "out\nfrom-workspace"}, {"stderr", "err\n"}}));

  // A std::string argument selects the raw-body overload of post, so this sends an empty body and
  // not a JSON string.
  EXPECT_EQ(post("/local/file/run", std::string()).status, 422);
  EXPECT_EQ(post("/local/file/run", Json{{"path", ""}}).status, 422);
  auto missing = post("/local/file/run", Json{{"path", "nope.sh"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(detail(missing), "文件不存在：nope.sh");
}

}  // namespace
}  // namespace orvantis::bridge
