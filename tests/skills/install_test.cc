/*
 * Installs skills from local folders and from git addresses, then checks the returned message, the
 * resulting tree and what a failure leaves behind. Expected failures go through one helper that
 * turns the exception into text, so a test compares strings. The git tests share a set of
 * repositories and one server process, made once for the suite, while each test installs into its
 * own folder. The server's first output line completes the base address, so it has to be read
 * before a test can clone. The last test hides git by changing PATH for the whole process.
 */
#include "agent/skills/skills.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>

#include "common/fs.h"
#include "helpers.h"

namespace orvantis::skills {
namespace {

using testing::run_program;
using testing::TempDir;
using testing::write_file;

// Returns the refusal as text, or "(installed)" when nothing was thrown, which matches no expected
// message and so fails the comparison. Exceptions of other types pass through and fail the test by
// themselves.
std::string install_error(std::string_view source, std::string_view name, const stdfs::path& dir,
                          std::chrono::milliseconds limit = CLONE_LIMIT) {
  try {
    install(source, name, dir, limit);
  } catch (const SkillError& e) {
    return e.what();
  }
  return "(installed)";
}

class InstallFromFolder : public ::testing::Test {
 protected:
  TempDir tmp;
  stdfs::path dir = tmp / "skills";
};

TEST_F(InstallFromFolder, CopiesTheTreeKeepingLinksThatStayInside) {
  // The installed name comes from the last part of the source without its extension: my.skill
  // becomes my.
  stdfs::path src = tmp / "src" / "my.skill";
  write_file(src / "docs" / "guide.md", "---\nname: mine\n---\nDo it.");
  write_file(src / "scripts" / "run.sh", "echo hi");
  stdfs::create_symlink("docs/guide.md", src / "SKILL.md");
  // Absolute, and through a folder link: still inside, so kept, pointing at the copy.
  stdfs::create_directory_symlink(src / "scripts", src / "bin");
  stdfs::create_symlink(src / "bin" / "run.sh", src / "run-link.sh");
  // This link points back at the skill's own root, so a copy that followed folder links would
  // descend through scripts/top/scripts/top without end.
  stdfs::create_directory_symlink("..", src / "scripts" / "top");

  EXPECT_EQ(install(src.string(), "", dir), "已安装技能：my");
  EXPECT_EQ(fs::read_file(dir / "my" / "scripts" / "run.sh"), "echo hi");
  EXPECT_TRUE(stdfs::is_symlink(dir / "my" / "run-link.sh"));
  // canonical resolves links completely. A copied link that still held the absolute source path
  // would end under tmp/src and compare unequal here.
  EXPECT_EQ(stdfs::canonical(dir / "my" / "run-link.sh"), stdfs::canonical(dir / "my" / "scripts" / "run.sh"));
  EXPECT_EQ(stdfs::canonical(dir / "my" / "bin"), stdfs::canonical(dir / "my" / "scripts"));
  EXPECT_EQ(stdfs::canonical(dir / "my" / "scripts" / "top"), stdfs::canonical(dir / "my"));
  EXPECT_EQ(read("mine", dir), "Do it.");
}

TEST_F(InstallFromFolder, MovesTheOneSkillFolderUp) {
  stdfs::path src = tmp / "repo";
  write_file(src / "README.md", "top readme");
  write_file(src / "skill" / "SKILL.md", "---\nname: nested\n---\n");
  write_file(src / "skill" / "README.md", "skill readme");
  // Moved up, this inner folder takes the name of the folder it comes out of, which is still there
  // because it holds it. A direct rename onto that name cannot work, so the clash has to be
  // handled.
  write_file(src / "skill" / "skill" / "data.txt", "same name as its folder");

  EXPECT_EQ(install(src.string(), "nested", dir), "已安装技能：nested");
  stdfs::path t = dir / "nested";
  EXPECT_TRUE(stdfs::is_regular_file(t / "SKILL.md"));
  // Both levels have a README.md; the one that belongs to the skill replaces the one from the top
  // of the source.
  EXPECT_EQ(fs::read_file(t / "README.md"), "skill readme");
  EXPECT_EQ(fs::read_file(t / "skill" / "data.txt"), "same name as its folder");
  EXPECT_EQ(scan(dir).size(), 1u);
}

TEST_F(InstallFromFolder, LeavesAnEmptiedSubfolderBehind) {
  stdfs::path src = tmp / "repo";
  // A folder whose name starts with a dot is searched like the others, and it stays behind empty
  // once its content has moved up.
  write_file(src / ".hidden" / "SKILL.md", "x");
  install(src.string(), "h", dir);
  EXPECT_TRUE(stdfs::is_regular_file(dir / "h" / "SKILL.md"));
  EXPECT_TRUE(stdfs::is_empty(dir / "h" / ".hidden"));
}

TEST_F(InstallFromFolder, WithoutExactlyOneSkillFileLeavesNoTarget) {
  stdfs::path none = tmp / "none", two = tmp / "two";
  // The search stops one level below the source, so a SKILL.md two levels down does not count. Two
  // candidates on the same level are refused with the same message, since neither can be
  // preferred.
  write_file(none / "deep" / "er" / "SKILL.md", "x");
  write_file(two / "a" / "SKILL.md", "x");
  write_file(two / "b" / "SKILL.md", "x");
  for (const stdfs::path& src : {none, two}) {
    SCOPED_TRACE(src.string());
    EXPECT_EQ(install_error(src.string(), "", dir), "这个来源里没有找到 SKILL.md");
    EXPECT_TRUE(stdfs::is_empty(dir)) << "a failed install left something behind";
  }
}

TEST_F(InstallFromFolder, RefusesWithoutTouchingAnything) {
  write_file(dir / "taken" / "SKILL.md", "original");
  write_file(tmp / "src" / "SKILL.md", "new");
  std::string src = (tmp / "src").string();
  struct Case {
    const char* what;
    std::string source, name, want;
  };
  // "/somewhere/.git" yields an empty name, which makes the target the skills folder itself, and
  // that exists. The sources with a NUL state their length, because building a string from the
  // bare literal would stop at the NUL: 29 + 1 + 22 = 52 characters for the address, 1 + 10 = 11
  // for the folder suffix.
  const std::vector<Case> cases = {
      {"existing target", src, "taken", "技能已存在：taken。先移除再装。"},
      {"empty derived name", "/somewhere/.git", "", "技能已存在：。先移除再装。"},
      {"missing folder", (tmp / "nope").string(), "", "目录不存在：" + (tmp / "nope").string()},
      {"a file is no folder", (tmp / "src" / "SKILL.md").string(), "f", "目录不存在：" + (tmp / "src" / "SKILL.md").string()},
      {"parent escape", src, "../escaped", "技能名称不合法：../escaped。名称里不能有路径分隔符，也不能是 . 或 .."},
      {"nested path", src, "a/b", "技能名称不合法：a/b。名称里不能有路径分隔符，也不能是 . 或 .."},
      {"backslash", src, "a\\b", "技能名称不合法：a\\b。名称里不能有路径分隔符，也不能是 . 或 .."},
      {"dot-dot", src, "..", "技能名称不合法：..。名称里不能有路径分隔符，也不能是 . 或 .."},
      {"dot", src, ".", "技能名称不合法：.。名称里不能有路径分隔符，也不能是 . 或 .."},
      {"derived dot-dot", src + "/..", "", "技能名称不合法：..。名称里不能有路径分隔符，也不能是 . 或 .."},
      {"NUL in a git source", std::string("https://example.invalid/x.git\0 --upload-pack=touch x", 52), "",
       "技能来源里含有 NUL 字符（\\0），已拒绝安装。"},
      {"NUL in a folder source", src + std::string("\0/elsewhere", 11), "n", "技能来源里含有 NUL 字符（\\0），已拒绝安装。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(install_error(c.source, c.name, dir), c.want);
  }
  EXPECT_EQ(fs::read_file(dir / "taken" / "SKILL.md"), "original");
  // This is where ../escaped would land when joined to the skills folder; likewise a/b would have
  // created the folder checked next.
  EXPECT_FALSE(stdfs::exists(tmp / "escaped"));
  EXPECT_FALSE(stdfs::exists(dir / "a"));
  EXPECT_EQ(scan(dir).size(), 1u);
}

TEST_F(InstallFromFolder, SourceHoldingTheSkillsFolderDoesNotCopyItsOwnOutput) {
  // The source is the parent of the skills folder, so the target lies inside the tree being
  // copied. The copy must take skills/other along but leave out skills/self, or it would keep
  // copying what it has just written.
  write_file(tmp / "SKILL.md", "top");
  write_file(dir / "other" / "SKILL.md", "x");
  EXPECT_EQ(install(tmp.path.string(), "self", dir), "已安装技能：self");
  EXPECT_TRUE(stdfs::is_regular_file(dir / "self" / "skills" / "other" / "SKILL.md"));
  EXPECT_FALSE(stdfs::exists(dir / "self" / "skills" / "self"));
}

// Bare repositories served by `git http-backend` on loopback.
class InstallFromGit : public ::testing::Test {
 protected:
  // These are shared by the whole suite because starting the server and committing the
  // repositories is done once; they are pointers so that setup and teardown decide when the
  // objects live.
  static inline TempDir* repos = nullptr;
  static inline boost::asio::io_context* ctx = nullptr;
  static inline std::optional<process::Child>* server = nullptr;
  static inline std::string base;

  // `links` are {path, target} pairs committed as symbolic links.
  static void make_repo(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                        const std::vector<std::pair<std::string, std::string>>& links = {}) {
    stdfs::path work = *repos / ("work-" + name);
    for (auto& [path, content] : files) write_file(work / path, content);
    // create_symlink makes no parent folders, so the files above have to be written first and must
    // create the folder the link goes into.
    for (auto& [path, target] : links) stdfs::create_symlink(target, work / path);
    run_program({"git", "init", "-q", work.string()});
    run_program({"git", "-C", work.string(), "add", "-A"});
    // The identity is given on the command line because git refuses to commit without one, and the
    // machine may have none configured.
    run_program({"git", "-C", work.string(), "-c", "user.name=t", "-c", "user.email=t@example.com", "commit",
                 "-qm", "init"});
    // The bare copy is named <name>.git directly under the served folder, which is the path the
    // tests append to the base address.
    run_program({"git", "clone", "-q", "--bare", work.string(), (*repos / (name + ".git")).string()});
  }

  static void SetUpTestSuite() {
    repos = new TempDir;
    make_repo("pdf-tools", {{"SKILL.md", "---\nname: pdf-tools\ndescription: PDFs\n---\nUse qpdf."}});
    make_repo("nested", {{"README.md", "repo"}, {"skill/SKILL.md", "---\nname: nested\n---\n"}});
    make_repo("two", {{"a/SKILL.md", "x"}, {"b/SKILL.md", "x"}});
    make_repo("link-out", {{"README.md", "x"}}, {{"SKILL.md", "../../config.json"}});
    make_repo("link-in", {{"docs/skill.md", "---\nname: link-in\n---\nInside."}}, {{"SKILL.md", "docs/skill.md"}});

    std::string node = fs::which("node").string();
    ASSERT_FALSE(node.empty()) << "node is needed for the git server";
    ctx = new boost::asio::io_context;
    process::Spec spec;
    spec.argv = {node, ORVANTIS_SOURCE_DIR "/tests/skills/git_http_server.mjs", repos->path.string()};
    server = new std::optional<process::Child>(process::Child::start(ctx->get_executor(), spec));
    auto first_line = [&]() -> boost::asio::awaitable<std::string> {
      std::string got;
      // Output may arrive in pieces, so chunks are gathered until a line break shows that the port
      // number is complete. An empty chunk means the output has ended, and the loop stops rather
      // than wait for a line that cannot come.
      while (got.find('\n') == std::string::npos) {
        std::string chunk = co_await (*server)->read_out();
        if (chunk.empty()) break;
        got += chunk;
      }
      co_return got.substr(0, got.find('\n'));
    };
    auto f = boost::asio::co_spawn(*ctx, first_line(), boost::asio::use_future);
    ctx->run();
    base = "http://127.0.0.1:" + f.get();
  }
  static void TearDownTestSuite() {
    // The server goes first: it was started on the executor of ctx and serves the files in repos.
    delete server;
    delete ctx;
    delete repos;
  }

  TempDir tmp;
  stdfs::path dir = tmp / "skills";
};

TEST_F(InstallFromGit, ClonesAndNamesAfterTheAddress) {
  EXPECT_EQ(install(base + "/pdf-tools.git", "", dir), "已安装技能：pdf-tools");
  EXPECT_EQ(read("pdf-tools", dir), "Use qpdf.");
  // A shallow clone: exactly one commit in the history.
  process::Outcome o = run_program({"git", "-C", (dir / "pdf-tools").string(), "rev-list", "--count", "HEAD"});
  EXPECT_EQ(o.out, "1\n");
}

TEST_F(InstallFromGit, MovesTheSkillUpOrRemovesTheCloneWithoutOne) {
  EXPECT_EQ(install(base + "/nested.git", "", dir), "已安装技能：nested");
  EXPECT_TRUE(stdfs::is_regular_file(dir / "nested" / "SKILL.md"));
  EXPECT_TRUE(stdfs::is_empty(dir / "nested" / "skill"));

  EXPECT_EQ(install_error(base + "/two.git", "", dir), "这个来源里没有找到 SKILL.md");
  EXPECT_FALSE(stdfs::exists(dir / "two"));
  // The one entry counted is nested from the first install, so the failed clone of two left
  // neither a target nor a working folder.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()), 1) << "staging left behind";
}

TEST_F(InstallFromGit, FailuresCarryGitsMessageOrTheTimeOut) {
  std::string missing = install_error(base + "/missing.git", "", dir);
  EXPECT_TRUE(missing.starts_with("克隆失败：")) << missing;
  EXPECT_NE(missing.find("not found"), std::string::npos) << missing;

  // A repository that wants a password fails at once instead of prompting.
  std::string locked = install_error(base + "/private/x.git", "", dir);
  EXPECT_TRUE(locked.starts_with("克隆失败：")) << locked;

  // The short limit replaces the default so that the test waits about a second. Running out of
  // time has its own message, without the prefix used for git's failures.
  EXPECT_EQ(install_error(base + "/hang/x.git", "", dir, std::chrono::milliseconds(1000)), "克隆超时");
  // Whatever git wrote before it failed or was stopped is gone with the staging folder.
  EXPECT_TRUE(stdfs::is_empty(dir));
}

TEST_F(InstallFromGit, RefusesARepositoryWithALinkOutAndLeavesNothing) {
  EXPECT_EQ(install_error(base + "/link-out.git", "", dir),
            "技能来源里的链接指向来源之外：SKILL.md。为安全起见，已拒绝安装。");
  EXPECT_TRUE(stdfs::is_empty(dir));
  // The counterpart to the refusal above: SKILL.md is again a link, but docs/skill.md lies within
  // the clone, so it is accepted and stays a link.
  EXPECT_EQ(install(base + "/link-in.git", "", dir), "已安装技能：link-in");
  EXPECT_TRUE(stdfs::is_symlink(dir / "link-in" / "SKILL.md"));
  EXPECT_EQ(read("link-in", dir), "Inside.");
}

TEST(InstallWithoutGit, SaysSo) {
  TempDir tmp;
  TempDir empty_path;
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", empty_path.path.c_str(), 1);
  // PATH now names just an empty folder, so no git can be found. The result is stored and checked
  // after PATH is put back, so that later tests in this process get the real one whatever the
  // outcome.
  std::string got = install_error("https://example.invalid/x.git", "", tmp / "skills");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(got, "没有找到 git，请先安装 git");
}

}  // namespace
}  // namespace orvantis::skills
