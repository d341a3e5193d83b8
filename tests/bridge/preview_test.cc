// The workspace preview on the real bridge: its own port and capabilities (one per
// folder, the workspace's own only redirecting), files with the types a browser needs
// to run a site, folders answering their index.html, and the same plain 404 for
// everything it must not serve: a wrong capability, paths and links that lead out,
// dot-folders and skipped folders, also while a folder is being swapped for a link. Host vectors and other methods are
// refused, and nothing on this port answers the app's API or grants the app's origin.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "routes_fixture.h"

namespace orvantis::bridge {
namespace {

class Preview : public RoutesTest {
 protected:
  void start_site(ServeOptions opts = {}) {
    start(std::move(opts));
    start_site_info();
  }
  void start_site_info() {
    Json p = body(get("/local/info"))["preview"];
    pport = p["port"].get<int>();
    base = p["base"].get<std::string>();
    std::string prefix = "http://127.0.0.1:" + std::to_string(pport) + "/";
    ASSERT_EQ(base.rfind(prefix, 0), 0u) << base;
    cap = base.substr(prefix.size(), base.size() - prefix.size() - 1);
  }
  testing::HttpReply fetch(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return testing::http(pport, "GET", target, "", std::move(headers));
  }
  // A file asked for with the workspace's capability, the way the page asks: the reply
  // at the address of its folder's capability, where that one sends it.
  testing::HttpReply file(const std::string& rel) {
    testing::HttpReply r = fetch("/" + cap + "/" + rel);
    if (r.status == 302) r = fetch(r.header("location"));
    return r;
  }
  // Where the workspace's capability sends `rel`.
  std::string scoped(const std::string& rel) {
    testing::HttpReply r = fetch("/" + cap + "/" + rel);
    EXPECT_EQ(r.status, 302) << rel;
    return r.header("location");
  }
  static std::string capability_of(const std::string& address) { return address.substr(1, address.find('/', 1) - 1); }

  int pport = 0;
  std::string base;
  std::string cap;
};

const std::string NOT_FOUND = "404：没有这个文件。\n";

TEST_F(Preview, HasItsOwnPortAndACapabilityThatIsNotTheToken) {
  start_site();
  EXPECT_NE(pport, port);
  EXPECT_NE(cap, token);
  EXPECT_GE(cap.size(), 22u) << "at least 128 bits in base64url";
  EXPECT_EQ(cap.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  Json info = body(get("/local/info"));
  EXPECT_EQ((--(--info.end())).key(), "preview") << "after the others, before the sandbox's state";
  EXPECT_EQ(info["preview"], (Json{{"port", pport}, {"base", base}}));
}

TEST_F(Preview, ServesFilesWithTheTypesASiteNeeds) {
  struct Case {
    const char* path;
    const char* content_type;
  };
  const std::vector<Case> cases = {
      {"site/index.html", "text/html; charset=utf-8"},
      {"site/style.css", "text/css; charset=utf-8"},
      {"site/app.js", "text/javascript; charset=utf-8"},
      {"site/mod.mjs", "text/javascript; charset=utf-8"},
      {"site/data.json", "application/json"},
      {"site/logo.svg", "image/svg+xml"},
      {"site/pic.PNG", "image/png"},
      {"site/photo.jpeg", "image/jpeg"},
      {"site/anim.gif", "image/gif"},
      {"site/pic.webp", "image/webp"},
      {"site/icon.ico", "image/vnd.microsoft.icon"},
      {"site/doc.pdf", "application/pdf"},
      {"site/calc.wasm", "application/wasm"},
      {"site/font.woff2", "font/woff2"},
      {"site/font.woff", "font/woff"},
      {"site/font.ttf", "font/ttf"},
      {"site/notes.unknownext", "text/plain; charset=utf-8"},
      {"site/no-extension", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) write(ws() / c.path, std::string("bytes of ") + c.path);
  start_site();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = file(c.path);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, std::string("bytes of ") + c.path);
    EXPECT_EQ(r.header("content-type"), c.content_type);
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(r.header("access-control-allow-origin"), "");
  }
}

TEST_F(Preview, FoldersAnswerTheirIndexAndNamesArePercentDecoded) {
  write(ws() / "index.html", "top");
  write(ws() / "site/index.html", "site");
  write(ws() / "site/empty/readme.txt", "no index here");
  write(ws() / "我的 网站/a b.css", "spaced");
  start_site();

  EXPECT_EQ(file("").body, "top");
  EXPECT_EQ(file("site/").body, "site");
  EXPECT_EQ(file("site//").body, "site");
  EXPECT_EQ(file("site").body, "site");
  EXPECT_EQ(file("%E6%88%91%E7%9A%84%20%E7%BD%91%E7%AB%99/a%20b.css").body, "spaced");
  EXPECT_EQ(file("site/index.html?v=2").body, "site") << "a query is not part of the path";

  // Without the final "/" a folder's relative links would resolve one level up: the
  // browser is sent to the folder's own address first.
  const std::string top = capability_of(scoped(""));
  struct Redirect {
    std::string target;
    std::string location;
  };
  for (const Redirect& c : std::vector<Redirect>{{"/" + cap, "/" + cap + "/"},
                                                 {"/" + top, "/" + top + "/"},
                                                 {"/" + top + "/site", "/" + top + "/site/"},
                                                 {"/" + top + "/%E6%88%91%E7%9A%84%20%E7%BD%91%E7%AB%99",
                                                  "/" + top + "/%E6%88%91%E7%9A%84%20%E7%BD%91%E7%AB%99/"}}) {
    SCOPED_TRACE(c.target);
    auto r = fetch(c.target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("location"), c.location);
  }
  EXPECT_EQ(file("site/empty/").status, 404) << "a folder without index.html";
}

TEST_F(Preview, EverythingItMustNotServeIsTheSamePlain404) {
  write(tmp.path() / "outside.txt", "secret outside");
  write(tmp.path() / "outdir/index.html", "outside folder");
  write(ws() / "site/index.html", "ok");
  write(ws() / ".git/config", "[core]");
  write(ws() / ".env", "KEY=1");
  write(ws() / ".hidden/page.html", "hidden");
  write(ws() / "node_modules/lib/index.js", "lib");
  write(ws() / "site/__pycache__/m.pyc", "pyc");
  write(ws() / "venv/bin/activate", "venv");
  stdfs::create_symlink(tmp.path() / "outside.txt", ws() / "link-out.txt");
  stdfs::create_symlink("../outdir", ws() / "dir-out");
  stdfs::create_symlink(".git/config", ws() / "git-config.txt");
  stdfs::create_symlink("../node_modules", ws() / "site/mods");
  ::mkfifo((ws() / "pipe.html").c_str(), 0600);
  // The preview stays inside the workspace even when the file routes may go anywhere.
  configure(Json{{"permissions", "full"}});
  start_site();
  ASSERT_EQ(file("site/index.html").status, 200);

  std::string wrong = cap;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  const std::vector<std::string> targets = {
      "/" + wrong + "/site/index.html",
      "/" + token + "/site/index.html",
      "/" + cap.substr(0, cap.size() - 1) + "/site/index.html",
      "/" + cap + "x/site/index.html",
      "/site/index.html",
      "/",
      "/local/info",
      "/" + cap + "/missing.html",
      "/" + cap + "/../outside.txt",
      "/" + cap + "/site/../../outside.txt",
      "/" + cap + "/%2e%2e/outside.txt",
      "/" + cap + "/..%2Foutside.txt",
      "/" + cap + "/site/%2E%2E%2F%2E%2E%2Foutside.txt",
      "/" + cap + "/" + tmp.path().string() + "/outside.txt",
      "/" + cap + "/link-out.txt",
      "/" + cap + "/dir-out/",
      "/" + cap + "/dir-out/index.html",
      "/" + cap + "/git-config.txt",
      "/" + cap + "/.git/config",
      "/" + cap + "/.git/",
      "/" + cap + "/.env",
      "/" + cap + "/.hidden/page.html",
      "/" + cap + "/./site/index.html",
      "/" + cap + "/node_modules/lib/index.js",
      "/" + cap + "/site/__pycache__/m.pyc",
      "/" + cap + "/venv/bin/activate",
      "/" + cap + "/site/mods/lib/index.js",
      "/" + cap + "/site/index.html%00.png",
      "/" + cap + "/pipe.html",
      "/" + cap + "/~/",
  };
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    auto r = fetch(t);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, NOT_FOUND);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  }
}

TEST_F(Preview, RefusesOtherHostsAndMethodsAndGrantsTheAppNothing) {
  write(ws() / "index.html", "top");
  start_site();
  const std::string target = scoped("index.html");
  const std::string p = std::to_string(pport);
  for (const std::string& host : std::vector<std::string>{"evil.example:" + p, "127.0.0.1:" + std::to_string(port), "127.0.0.1",
                                  "localhost", "127.0.0.1.evil.example:" + p, "0.0.0.0:" + p, "[::1]:" + p,
                                  std::string()}) {
    SCOPED_TRACE(host);
    auto r = fetch(target, {{"Host", host}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body.find("top"), std::string::npos);
  }
  EXPECT_EQ(fetch(target, {{"Host", "LOCALHOST:" + p}}).body, "top");

  const std::string app = "http://127.0.0.1:" + std::to_string(port);
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "HEAD"}) {
    SCOPED_TRACE(method);
    auto r = testing::http(pport, method, target, "",
                           {{"Origin", app}, {"Access-Control-Request-Method", "GET"}, {"X-Local-Token", token}});
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("access-control-allow-origin"), "");
  }

  // The app's page may show a preview in a frame; a reply carries no grant to anyone.
  auto r = fetch(target, {{"Origin", app}});
  EXPECT_EQ(r.header("access-control-allow-origin"), "");
  EXPECT_EQ(r.header("content-security-policy"),
            "frame-ancestors 'self' " + app + " http://localhost:" + std::to_string(port) +
                "; worker-src 'none'; sandbox allow-scripts allow-same-origin allow-forms allow-modals allow-popups "
                "allow-popups-to-escape-sandbox allow-downloads");

  // And the bridge treats the preview's origin as any foreign one.
  const std::string preview_origin = "http://127.0.0.1:" + p;
  auto pre = testing::http(port, "OPTIONS", "/local/info", "",
                           {{"Origin", preview_origin}, {"Access-Control-Request-Method", "GET"},
                            {"Access-Control-Request-Headers", "x-local-token"}});
  EXPECT_EQ(pre.status, 400);
  EXPECT_EQ(pre.header("access-control-allow-origin"), "");
  auto page = testing::http(port, "GET", "/", "", {{"Origin", preview_origin}});
  EXPECT_EQ(page.header("access-control-allow-origin"), "");
  EXPECT_EQ(testing::http(port, "GET", "/local/info", "", {{"Origin", preview_origin}}).status, 403);
}

TEST_F(Preview, FollowsTheCurrentWorkspaceWithNewCapabilities) {
  write(ws() / "index.html", "first");
  write(tmp.path() / "other/index.html", "second");
  start_site();
  const std::string old_top = scoped("");
  EXPECT_EQ(fetch(old_top).body, "first");
  on_loop([this] {
    bridge->state.workspace = tmp.path() / "other";
    return 0;
  });
  // Neither the workspace's capability nor a folder's opens anything of the new one.
  EXPECT_EQ(fetch("/" + cap + "/").status, 404);
  EXPECT_EQ(fetch(old_top).status, 404);
  std::string old_cap = cap;
  start_site_info();
  EXPECT_NE(cap, old_cap);
  EXPECT_EQ(file("").body, "second");
}

// A page may read the folder it was opened from and below, nothing beside or above
// it: the address it runs at holds that folder's capability, and the capability of the
// whole workspace only ever answers with a redirect.
TEST_F(Preview, APageReachesOnlyTheFolderItWasOpenedFrom) {
  write(ws() / "secret.txt", "SECRET beside");
  write(ws() / "notes/n.txt", "SECRET notes");
  write(ws() / "site/index.html", "page");
  write(ws() / "site/data.json", "{}");
  write(ws() / "site/sub/deep.txt", "deep");
  stdfs::create_symlink("../secret.txt", ws() / "site/secret-link.txt");
  start_site();

  const std::string page = scoped("site/index.html");
  const std::string site = capability_of(page);
  EXPECT_EQ(page, "/" + site + "/index.html");
  EXPECT_NE(site, cap);
  EXPECT_EQ(scoped("site/data.json"), "/" + site + "/data.json") << "one capability per folder";
  EXPECT_EQ(scoped("site/"), "/" + site + "/");
  EXPECT_EQ(capability_of(scoped("site/sub/deep.txt")), capability_of(scoped("site/sub/")));
  EXPECT_NE(capability_of(scoped("site/sub/deep.txt")), site);
  EXPECT_EQ(fetch(page).body, "page");
  EXPECT_EQ(fetch("/" + site + "/sub/deep.txt").body, "deep");

  auto root_reply = fetch("/" + cap + "/secret.txt");
  EXPECT_EQ(root_reply.status, 302) << "the workspace's capability serves nothing itself";
  EXPECT_EQ(root_reply.body, "");

  for (const std::string& t : {"/" + site + "/../secret.txt", "/" + site + "/%2E%2E/secret.txt",
                               "/" + site + "/secret-link.txt", "/" + site + "/../notes/n.txt",
                               "/" + site + "/secret.txt"}) {
    SCOPED_TRACE(t);
    auto r = fetch(t);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
  }
}

// The folder of a capability keeps being swapped for a link into .git while pages are
// fetched from it: every reply is the page or the plain 404, never the .git file.
TEST_F(Preview, AFolderSwappedForALinkIntoGitIsRefused) {
  write(ws() / "site/page.html", "page");
  write(ws() / ".git/page.html", "SECRET from .git");
  write(ws() / ".git/sub/page.html", "SECRET from .git");
  write(ws() / "site/sub/page.html", "page");
  stdfs::create_symlink(".git", ws() / "swap");
  start_site();
  const std::string page = scoped("site/page.html");
  const std::string sub = scoped("site/sub/page.html");
  ASSERT_EQ(fetch(page).body, "page");

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      ::renameat2(AT_FDCWD, (ws() / "site").c_str(), AT_FDCWD, (ws() / "swap").c_str(), RENAME_EXCHANGE);
      ++swaps;
    }
  });
  int served = 0, refused = 0, leaked = 0;
  for (int i = 0; i < 1500; ++i) {
    auto r = fetch(i % 2 ? page : sub);
    if (r.body.find("SECRET") != std::string::npos) ++leaked;
    (r.status == 200 ? served : refused)++;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(swaps.load(), 0);
  RecordProperty("served", served);
  RecordProperty("refused", refused);
}

}  // namespace
}  // namespace orvantis::bridge
