// The sandbox of run_command, with real commands on the running kernel. A file outside
// every writable folder stands for the user's own files: each refused case must leave
// it exactly as it was and say why in its result.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/tools/tools.h"
#include "common/fs.h"
#include "common/process.h"
#include "helpers.h"

namespace orvantis::tools {
namespace {

using testing::TempDir;

// SetUp writes these bytes to keep.txt, and expect_untouched compares against them exactly, so an
// append, a truncation and a replacement all show.
constexpr const char* ORIGINAL = "the user's own words\n";

// A macro, not a function: GTEST_SKIP returns from the function it stands in, so inside a helper
// it would leave only the helper and the test would go on.
#define SKIP_WITHOUT_LANDLOCK()                                                   \
  if (process::sandbox_support().kind != "landlock")                              \
  GTEST_SKIP() << "the sandbox of this system is not Landlock: "                  \
               << process::sandbox_support().reason

std::string run(const LocalTools& tools, const std::string& cmd) {
  return testing::run_sync(tools.run_command(cmd, "."));
}

// A home folder holding the user's file, a workspace, the temporary folder (TMPDIR)
// and a configured extra folder, side by side in one test folder; none is beneath
// another, so only the sandbox's own list makes any of them writable.
class Sandboxed : public ::testing::Test {
 protected:
  // All folders are made before a LocalTools exists, because a configured folder that is missing
  // is dropped from the writable list. pkg is on no list, so commands can read it but not write
  // it.
  void SetUp() override {
    for (const char* d : {"home/.npm", "ws", "tmp", "extra", "pkg"}) stdfs::create_directories(root / d);
    testing::write(keep(), ORIGINAL);
  }
  stdfs::path keep() const { return root / "home/keep.txt"; }
  // Without `s` the settings below apply. The 60 is the time limit of a command in seconds.
  LocalTools tools(std::string permissions = "restricted", std::optional<SandboxSettings> s = std::nullopt) const {
    return LocalTools(root / "ws", std::move(permissions), 60, s ? *s : settings());
  }
  // Sandbox and network are both on here; tests that need one off change their own copy. The ~ in
  // the second folder stands for HOME, which the fixture points at root/home.
  SandboxSettings settings() const { return SandboxSettings{true, {fs::utf8(root / "extra"), "~/.npm"}, true}; }
  // ASSERT_TRUE returns from this helper alone: a missing file is reported without being read, and
  // the caller's loop goes on to its next case.
  void expect_untouched(const std::string& what) const {
    ASSERT_TRUE(stdfs::exists(keep())) << what;
    EXPECT_EQ(testing::slurp(keep()), ORIGINAL) << what;
  }

  // Must stay ahead of the two variables below: members are initialised in the order of
  // declaration, and both values are built from root.
  TempDir root;
  testing::ScopedEnv home{"HOME", fs::utf8(root / "home")};
  testing::ScopedEnv tmp{"TMPDIR", fs::utf8(root / "tmp")};
};

TEST_F(Sandboxed, WritesOnlyBeneathTheWorkspaceTheTemporaryAndTheConfiguredFolders) {
  SKIP_WITHOUT_LANDLOCK();
  // One LocalTools and one workspace serve all cases, so files made by earlier commands are still
  // there for the checks after the loop.
  LocalTools t = tools();
  testing::write(root / "pkg/package.json", R"({"name": "localpkg", "version": "1.0.0"})");
  struct Case {
    const char* what;
    std::string cmd;
    bool works;
  };
  // Each refused command must also fail by its exit code. In the link case ln itself succeeds,
  // since the link lies in the workspace; the write through it reaches keep.txt and is refused. In
  // the last case `wait $!` hands the background job's status to the shell, which would otherwise
  // exit with 0.
  const Case cases[] = {
      {"write inside the workspace", "mkdir -p sub && echo hi > sub/made.txt && cat sub/made.txt", true},
      {"the temporary folder", "echo t > \"$TMPDIR/t.txt\"", true},
      {"a configured folder", "echo e > '" + fs::utf8(root / "extra/e.txt") + "'", true},
      {"append to a file in the home folder", "echo bad >> \"$HOME/keep.txt\"", false},
      {"a new file in the home folder", "echo bad > \"$HOME/new.txt\"", false},
      {"remove a file outside", "rm -f \"$HOME/keep.txt\"", false},
      {"move a file out of the workspace over it", "echo moved > inner.txt && mv -f inner.txt \"$HOME/keep.txt\"",
       false},
      {"write through a link that points out", "ln -sf \"$HOME/keep.txt\" link && echo bad > link", false},
      {"truncate a file outside", "truncate -s 0 \"$HOME/keep.txt\"", false},
      {"a background job of the command, in a session of its own",
       "setsid sh -c 'echo bad >> \"$HOME/keep.txt\"' & wait $!", false},
  };
  for (const Case& c : cases) {
    std::string result = run(t, c.cmd);
    if (c.works) {
      EXPECT_TRUE(result.starts_with("退出码 0")) << c.what << "\n" << result;
      EXPECT_EQ(result.find(SANDBOX_REFUSED), std::string::npos) << c.what;
    } else {
      EXPECT_FALSE(result.starts_with("退出码 0")) << c.what << "\n" << result;
      // The explanation must go on with the workspace path directly after the fixed text, so that
      // the reader learns where writing is possible.
      EXPECT_NE(result.find(std::string(SANDBOX_REFUSED) + fs::utf8(root / "ws")), std::string::npos)
          << c.what << "\n" << result;
      // Checked after each case, so damage is reported under the command that did it.
      expect_untouched(c.what);
    }
  }
  EXPECT_EQ(testing::slurp(root / "ws/sub/made.txt"), "hi\n");
  EXPECT_EQ(testing::slurp(root / "tmp/t.txt"), "t\n");
  EXPECT_EQ(testing::slurp(root / "extra/e.txt"), "e\n");
  EXPECT_FALSE(stdfs::exists(root / "home/new.txt"));
  EXPECT_TRUE(stdfs::exists(root / "ws/inner.txt"));  // the refused move left it where it was
}

// npm keeps its cache in ~/.npm, which is why the fixture's settings list that folder. With
// --install-links the package is packed and installed as a copy in node_modules instead of a link
// to pkg, and --offline keeps the registry out of it.
TEST_F(Sandboxed, NpmInstallsALocalFolderPackageIntoTheWorkspace) {
  SKIP_WITHOUT_LANDLOCK();
  if (fs::which("npm").empty()) GTEST_SKIP() << "npm is not installed";
  testing::write(root / "pkg/package.json", R"({"name": "localpkg", "version": "1.0.0"})");
  testing::write(root / "pkg/index.js", "module.exports = 42;\n");
  std::string result = run(tools(), "npm install --offline --no-audit --no-fund --install-links '" +
                                        fs::utf8(root / "pkg") + "' && node -p \"require('localpkg')\"");
  EXPECT_TRUE(result.starts_with("退出码 0")) << result;
  EXPECT_NE(result.find("42"), std::string::npos) << result;
  EXPECT_TRUE(stdfs::exists(root / "ws/node_modules/localpkg/index.js"));
}

TEST_F(Sandboxed, FullPermissionsAndTheSettingOffRunWithoutIt) {
  SKIP_WITHOUT_LANDLOCK();
  SandboxSettings off = settings();
  off.enabled = false;
  // Two separate ways to have no sandbox: full permissions with the setting on, and restricted
  // permissions with the setting off.
  for (const LocalTools& t : std::vector<LocalTools>{tools("full"), tools("restricted", off)}) {
    EXPECT_FALSE(t.sandbox());
    EXPECT_EQ(t.sandbox_prompt_line(), "");
    EXPECT_FALSE(t.sandbox_state()["active"].get<bool>());
    // Puts the file back for each round; otherwise the second round would find "more" twice.
    testing::write(keep(), ORIGINAL);
    EXPECT_EQ(run(t, "echo more >> \"$HOME/keep.txt\""), "退出码 0");
    EXPECT_EQ(testing::slurp(keep()), std::string(ORIGINAL) + "more\n");
  }
  // A failure that reads like a refusal is not blamed on a sandbox that was not there.
  EXPECT_EQ(run(tools("full"), "echo 'Permission denied' >&2; exit 1"), "退出码 1\n[stderr]\nPermission denied\n");
}

TEST_F(Sandboxed, TellsThePageAndTheModelWhereCommandsMayWrite) {
  SKIP_WITHOUT_LANDLOCK();
  stdfs::remove(root / "extra");  // a configured folder that is missing is left out
  // tools() builds a new LocalTools here, after the removal, so its list is made without the extra
  // folder.
  Json state = tools().sandbox_state();
  EXPECT_TRUE(state["active"].get<bool>());
  EXPECT_EQ(state["kind"], "landlock");
  EXPECT_GE(state["abi"].get<int>(), 1);
  // The order counts: workspace, temporary folder, then the configured folders, with ~ already
  // replaced. The line for the model below lists the same three in the same order.
  EXPECT_EQ(state["writable"], Json::array({fs::utf8(root / "ws"), fs::utf8(root / "tmp"), fs::utf8(root / "home/.npm")}));
  EXPECT_EQ(tools().sandbox_prompt_line(),
            "命令在沙箱里运行：只能写这些目录（其他地方只读）：" + fs::utf8(root / "ws") + "、" + fs::utf8(root / "tmp") +
                "、" + fs::utf8(root / "home/.npm"));
  EXPECT_EQ(tools("full").sandbox_state()["reason"], "完全访问权限下命令不在沙箱里运行");
}

// Without TMPDIR the temporary folder is /tmp, which the test folders live in; the file
// outside is then in the build folder, which is neither.
TEST(SandboxTmp, WithoutTmpdirTheSystemTemporaryFolderIsWritable) {
  SKIP_WITHOUT_LANDLOCK();
  testing::ScopedEnv no_tmpdir("TMPDIR", "");
  platform::set_env("TMPDIR", std::nullopt);
  TempDir ws;
  testing::ScopedEnv home("HOME", fs::utf8(ws.path()));  // no login profile of the user's
  LocalTools t(ws.path(), "restricted", 60, SandboxSettings{true, {}, true});
  // /tmp is shared by the whole system, so the process id keeps test processes that run at the
  // same time apart.
  std::string name = "/tmp/orvantis-sandbox-" + std::to_string(::getpid());
  // The && chain gives exit code 0 only if writing, reading and removing all work.
  EXPECT_EQ(run(t, "echo t > " + name + " && cat " + name + " && rm " + name), "退出码 0\nt\n");
}

TEST_F(Sandboxed, WithoutNetworkATcpConnectionIsRefused) {
  SKIP_WITHOUT_LANDLOCK();
  if (!process::sandbox_support().network) GTEST_SKIP() << "this kernel's Landlock cannot refuse TCP (ABI < 4)";
  if (fs::which("node").empty()) GTEST_SKIP() << "node is not installed";
  // Non-blocking, so that accept returns -1 at once when no connection waits; a blocking one would
  // hang the refused case. SOCK_CLOEXEC keeps the listener out of the programs the commands start.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0 from the initialiser, so the kernel picks a free one at bind; getsockname
  // then writes it into addr for the command.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string cmd = "node -e \"require('net').connect(" + std::to_string(ntohs(addr.sin_port)) +
                    ", '127.0.0.1').on('connect', () => { console.log('connected'); process.exit(0); })"
                    ".on('error', e => { console.error(e.code); process.exit(1); })\"";

  SandboxSettings closed = settings();
  closed.network = false;
  std::string refused = run(tools("restricted", closed), cmd);
  EXPECT_FALSE(refused.starts_with("退出码 0")) << refused;
  EXPECT_NE(refused.find("EACCES"), std::string::npos) << refused;
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);  // nothing reached the listener

  // The same command with the network on proves that the refusal came from the setting and not
  // from a broken listener.
  std::string allowed = run(tools(), cmd);
  EXPECT_EQ(allowed, "退出码 0\nconnected\n");
  // The kernel finishes the connection and queues it without accept, so it can be fetched here
  // although node has already exited.
  int got = ::accept(listener, nullptr, nullptr);
  EXPECT_GE(got, 0);
  if (got >= 0) ::close(got);
  ::close(listener);
}

}  // namespace
}  // namespace orvantis::tools
