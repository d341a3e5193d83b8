/*
 * Checks how LocalTools turns the path text of a tool call into a real path and refuses what ends
 * up outside the workspace. The Resolve fixture lays out a workspace with neighbours and links,
 * and each test calls `resolve` or `workspace` on it. With links followed and dot steps applied,
 * the resulting place is what counts, not the spelling. Full access lifts the confinement but
 * resolves in the same way. Text the system cannot hold and endless links give errors of other
 * types than the refusal.
 */
#include "agent/tools/tools.h"

#include <gtest/gtest.h>

#include <cctype>

#include "helpers.h"

namespace orvantis::tools {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The tests point this variable at a folder of their own, so "~" never leads to the real home of
// whoever runs them.
constexpr const char* HOME_VARIABLE = platform::IS_WINDOWS ? "USERPROFILE" : "HOME";

// root/ws is the workspace; root/outside lies beside it, root/ws2 shares its prefix.
class Resolve : public ::testing::Test {
 protected:
  // Runs before each test on a fresh folder. The files come first because writing them creates the
  // folders that the links are then placed in.
  void SetUp() override {
    testing::write(ws() / "a.txt", "a");
    testing::write(ws() / "sub/b.txt", "b");
    testing::write(root_ / "outside/secret.txt", "s");
    testing::write(root_ / "ws2/x", "x");
    if (platform::IS_WINDOWS) return;  // links need a privilege the test cannot count on
    stdfs::create_directory_symlink(root_ / "outside", ws() / "out");
    // The target is never created: confinement has to judge where a link would lead, even when
    // nothing is there yet.
    stdfs::create_symlink(root_ / "outside/new.txt", ws() / "dangling");
    stdfs::create_directory_symlink(ws(), root_ / "alias");
    // The target is relative to the link's own folder, so it means ws/a.txt. Read from the
    // workspace it would be root/a.txt, which is outside and would be refused.
    stdfs::create_symlink("../a.txt", ws() / "sub/rel");
  }
  stdfs::path ws() const { return root_ / "ws"; }
  std::string refusal() const {
    return "只能操作工作目录内的文件（" + ws().string() + "）。需要访问其他位置，可以在页面的「账户」菜单里换工作目录，或者把 config.json 里的 permissions 改成 \"full\" 后重启助手。";
  }
  // TempDir stores its canonical path. Expected paths built from it can therefore equal resolved
  // ones even where the system's temporary folder is itself reached through a link.
  TempDir root_;
};

TEST_F(Resolve, ConfinesToTheWorkspaceAfterFollowingLinks) {
  if (platform::IS_WINDOWS) GTEST_SKIP() << "links need a privilege the test cannot count on under Windows";
  struct Case {
    const char* name;
    std::string raw;
    std::optional<stdfs::path> want;  // nullopt: refused
  };
  // The end point decides, not the way there: "sub/../../ws/a.txt" leaves the workspace and
  // returns, and is accepted. In "nothing/../../x" the missing folder is cancelled by the first
  // "..", and the second climbs to root/x, which is refused. The ws2 case shows that comparing
  // paths as plain text prefixes would not do.
  std::vector<Case> cases = {
      {"dot is the workspace", ".", ws()},
      {"empty text is the workspace", "", ws()},
      {"relative file", "a.txt", ws() / "a.txt"},
      {"missing tail kept as written", "new/deep/file.txt", ws() / "new/deep/file.txt"},
      {"dot steps in a missing tail", "new/./x/../y", ws() / "new/y"},
      {"parent of the workspace", "..", std::nullopt},
      {"out and back in", "sub/../../ws/a.txt", ws() / "a.txt"},
      {"missing tail climbing out", "nothing/../../x", std::nullopt},
      {"absolute path into the workspace", (ws() / "sub/b.txt").string(), ws() / "sub/b.txt"},
      {"absolute path through a link into the workspace", (root_ / "alias/a.txt").string(), ws() / "a.txt"},
      {"link inside pointing outside", "out/secret.txt", std::nullopt},
      {"dangling link pointing outside", "dangling", std::nullopt},
      {"relative link target", "sub/rel", ws() / "a.txt"},
      {"sibling sharing the name's prefix", (root_ / "ws2/x").string(), std::nullopt},
      {"absolute path elsewhere", "/etc/passwd", std::nullopt},
  };
  LocalTools tools(ws());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want) {
      // Paths compare by their text and not by the file they reach, so `resolve` must return the
      // final form without links or dot steps.
      EXPECT_EQ(tools.resolve(c.raw), *c.want);
    } else {
      // Written out instead of using EXPECT_THROW because the message is checked too.
      try {
        tools.resolve(c.raw);
        ADD_FAILURE() << "accepted " << c.raw;
      } catch (const ToolError& e) {
        EXPECT_EQ(e.message(), refusal());
      }
    }
  }
}

TEST_F(Resolve, FullAccessResolvesAnywhere) {
  if (platform::IS_WINDOWS) GTEST_SKIP() << "links need a privilege the test cannot count on under Windows";
  LocalTools tools(ws(), "full");
  EXPECT_EQ(tools.resolve(".."), root_.path());
  EXPECT_EQ(tools.resolve("out/secret.txt"), root_ / "outside/secret.txt");
  EXPECT_EQ(tools.resolve("dangling"), root_ / "outside/new.txt");
  // ".." after a link leaves the folder the link reached, not the link's own folder.
  EXPECT_EQ(tools.resolve("out/.."), root_.path());
}

TEST_F(Resolve, TildeIsTheHomeFolder) {
  {
    // With root as the home, "~/notes.txt" lies beside the workspace: refused when confined,
    // accepted with full access. The block restores the variable before the home is set again,
    // this time to the workspace.
    ScopedEnv home(HOME_VARIABLE, root_.path().string());
    LocalTools tools(ws());
    EXPECT_THROW(tools.resolve("~/notes.txt"), ToolError);
    EXPECT_EQ(LocalTools(ws(), "full").resolve("~/notes.txt"), root_ / "notes.txt");
  }
  ScopedEnv home(HOME_VARIABLE, ws().string());
  EXPECT_EQ(LocalTools(ws()).resolve("~/notes.txt"), ws() / "notes.txt");
  EXPECT_EQ(LocalTools(ws()).resolve("~"), ws());
}

TEST_F(Resolve, WorkspaceIsResolvedAtConstruction) {
  if (platform::IS_WINDOWS) GTEST_SKIP() << "links need a privilege the test cannot count on under Windows";
  EXPECT_EQ(LocalTools(root_ / "alias").workspace(), ws());
  EXPECT_EQ(LocalTools(root_ / "alias/../ws/sub/..").workspace(), ws());
  // A workspace that does not exist yet is accepted, and its path is kept as given.
  EXPECT_EQ(LocalTools(root_ / "not-yet").workspace(), root_ / "not-yet");
}

TEST_F(Resolve, WindowsPathsAreConfinedWhateverTheirSpelling) {
  if (!platform::IS_WINDOWS) GTEST_SKIP() << "drive letters, backslashes and case-blind names are Windows paths";
  std::string w = fs::utf8(ws());
  std::string upper = w;
  // The cast matters because `toupper` is undefined for negative values, which the bytes of a
  // non-ASCII path can be where char is signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string raw;
    bool inside;
  };
  std::vector<Case> cases = {
      {"backslashes inside", "sub\\b.txt", true},
      {"drive-letter path inside", w + "\\sub\\b.txt", true},
      {"same folder in other case", upper + "\\A.TXT", true},
      {"backslashes climbing out", "..\\outside\\secret.txt", false},
      {"drive-letter path outside", fs::utf8(root_ / "outside" / "secret.txt"), false},
      {"sibling sharing the prefix", w + "2\\x", false},
  };
  LocalTools tools(ws());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only acceptance is checked here, since a path given in other case may come back in either
    // spelling; one exact result is compared after the loop.
    if (c.inside) EXPECT_NO_THROW(tools.resolve(c.raw));
    else EXPECT_THROW(tools.resolve(c.raw), ToolError);
  }
  EXPECT_EQ(tools.resolve(w + "\\sub\\b.txt"), ws() / "sub" / "b.txt");
}

TEST_F(Resolve, RejectsTextTheSystemCannotHold) {
  LocalTools tools(ws());
  // The length of 16 takes in the NUL: 5 characters, the NUL, then 10 more. Cut at the NUL, the
  // text would name a.txt, which exists in the workspace, and would be accepted.
  EXPECT_THROW(tools.resolve(std::string("a.txt\0/../../etc", 16)), std::invalid_argument);
}

TEST_F(Resolve, LinkLoopIsAnErrorNotAHang) {
  if (platform::IS_WINDOWS) GTEST_SKIP() << "links need a privilege the test cannot count on under Windows";
  // The link names itself as its target. Asking for a path below it forces `resolve` to follow it,
  // and the error is the file system's, not a ToolError.
  stdfs::create_symlink(ws() / "loop", ws() / "loop");
  EXPECT_THROW(LocalTools(ws()).resolve("loop/x"), stdfs::filesystem_error);
}

}  // namespace
}  // namespace orvantis::tools
