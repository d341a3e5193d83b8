// Opening beneath a folder: a table of paths through links that stay inside the folder
// (followed) and links that lead out of it (refused), checked by what the opened
// descriptor reads; and a race in which a file keeps being swapped for a link out.
#include "common/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support.h"

namespace orvantis::fs {
namespace {

void put(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string content(const File& f) { return read_all(f).value_or("<unreadable>"); }

File open_folder(const stdfs::path& p) { return File(platform::open_path(p, O_RDONLY | platform::OPEN_DIRECTORY, 0)); }

TEST(OpenBeneath, FollowsLinksThatStayInsideAndRefusesLinksOut) {
  if (platform::IS_WINDOWS) GTEST_SKIP() << "Windows refuses every link on the way; see the test after this";
  testing::TempDir tmp;
  stdfs::path root = tmp / "ws";
  put(tmp / "secret.txt", "SECRET");
  put(root / "a.txt", "A");
  put(root / "sub/b.txt", "B");
  stdfs::create_directories(root / "sub/deeper");
  auto link = [&](const stdfs::path& target, const std::string& at) { stdfs::create_symlink(target, root / at); };
  link("a.txt", "rel-in");
  link(root / "a.txt", "abs-in");
  link("../a.txt", "sub/up-in");
  link("sub", "dir-in");
  link(root / "sub", "abs-dir-in");
  link("deeper/../b.txt", "sub/dotdot-in");
  link("rel-in", "chain-in");
  link("../secret.txt", "rel-out");
  link(tmp / "secret.txt", "abs-out");
  link("../../secret.txt", "sub/climb-out");
  link(tmp.path(), "dir-out");
  link(root / ".." / "secret.txt", "abs-dotdot-out");
  link("abs-out", "chain-out");
  link("loop-b", "loop-a");
  link("loop-a", "loop-b");
  link(tmp / "missing.txt", "dangling-out");

  struct Case {
    std::string path;  // below the root
    std::string want;  // content, or the error
    std::errc err{};
  } cases[] = {
      {"a.txt", "A"},
      {"rel-in", "A"},
      {"abs-in", "A"},
      {"sub/up-in", "A"},
      {"dir-in/b.txt", "B"},
      {"abs-dir-in/b.txt", "B"},
      {"sub/dotdot-in", "B"},
      {"chain-in", "A"},
      {"sub/deeper/../b.txt", "B"},
      {"rel-out", "", std::errc::cross_device_link},
      {"abs-out", "", std::errc::cross_device_link},
      {"sub/climb-out", "", std::errc::cross_device_link},
      {"dir-out/secret.txt", "", std::errc::cross_device_link},
      {"abs-dotdot-out", "", std::errc::cross_device_link},
      {"chain-out", "", std::errc::cross_device_link},
      {"../secret.txt", "", std::errc::cross_device_link},
      {"dangling-out", "", std::errc::cross_device_link},
      {"loop-a", "", std::errc::too_many_symbolic_link_levels},
      {"nothing.txt", "", std::errc::no_such_file_or_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The path as given, not normalised: ".." must be judged by the open itself.
    stdfs::path p = root.string() + "/" + c.path;
    if (c.err == std::errc{}) {
      File f = open_beneath(root, p, O_RDONLY);
      EXPECT_EQ(content(f), c.want);
      continue;
    }
    try {
      File f = open_beneath(root, p, O_RDONLY);
      ADD_FAILURE() << "opened, reads " << content(f);
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::make_error_code(c.err)) << e.what();
    }
  }

  // Creating through a dangling link out is refused and creates nothing outside.
  EXPECT_THROW(open_beneath(root, root / "dangling-out", O_WRONLY | O_CREAT, 0600), std::system_error);
  EXPECT_FALSE(stdfs::exists(tmp / "missing.txt"));
  // A path that is not below the root at all.
  EXPECT_THROW(open_beneath(root, tmp / "secret.txt", O_RDONLY), std::system_error);
  // Creating inside, through a link that stays inside, works.
  File made = open_beneath(root, root / "dir-in/new.txt", O_WRONLY | O_CREAT, 0600);
  EXPECT_GE(made.get(), 0);
  EXPECT_TRUE(stdfs::exists(root / "sub/new.txt"));
  // Folders open as folders, the root itself included; a folder link out stays refused.
  for (const char* dir : {"", "sub", "dir-in", "abs-dir-in"}) {
    SCOPED_TRACE(dir);
    EXPECT_GE(open_beneath(root, root / dir, O_RDONLY | platform::OPEN_DIRECTORY).get(), 0);
  }
  EXPECT_THROW(open_beneath(root, root / "dir-out", O_RDONLY | platform::OPEN_DIRECTORY), std::system_error);
}

// Names in any script, either separator where the system takes both, folders made and
// removed beneath the root; whatever leads out is refused with EXDEV, and a link (on
// Windows any link, inside or out) is never followed out.
TEST(OpenBeneath, OpensChineseNamesAndRefusesWhatLeadsOut) {
  testing::TempDir tmp;
  stdfs::path root = tmp.path() / u8path("工作区");
  put(tmp / "secret.txt", "SECRET");
  put(root / u8path("中文目录/文件.txt"), "中");
  const std::string base = utf8(root);
  struct Case {
    std::string path;
    std::string want;  // content, or empty for EXDEV
  };
  std::vector<Case> cases = {
      {base + "/中文目录/文件.txt", "中"},
      {base + "/中文目录/../中文目录/文件.txt", "中"},
      {base + "/../secret.txt", ""},
      {utf8(tmp / "secret.txt"), ""},
  };
  if (platform::IS_WINDOWS) {
    cases.push_back({base + "\\中文目录\\文件.txt", "中"});
    cases.push_back({base + "\\..\\secret.txt", ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (!c.want.empty()) {
      EXPECT_EQ(content(open_beneath(root, u8path(c.path), O_RDONLY)), c.want);
      continue;
    }
    try {
      File f = open_beneath(root, u8path(c.path), O_RDONLY);
      ADD_FAILURE() << "opened, reads " << content(f);
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::cross_device_link) << e.what();
    }
  }

  // A file created beneath the root holds exactly the bytes written (no line-end
  // translation), and a tree with Chinese names goes as a whole.
  {
    File made = open_beneath(root, root / u8path("中文目录/../中文目录/新.txt"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::write(made.get(), "a\nb", 3), 3);
  }
  EXPECT_EQ(read_file(root / u8path("中文目录/新.txt")), "a\nb");
  File root_fd = open_folder(root);
  remove_tree_at(root_fd.get(), "中文目录");
  EXPECT_FALSE(stdfs::exists(root / u8path("中文目录")));

  // A link out, where links can be made at all, is refused; on Windows one inside is too.
  std::error_code ec;
  stdfs::create_directory_symlink(tmp, root / "out", ec);
  if (!ec) EXPECT_THROW(open_beneath(root, root / "out/secret.txt", O_RDONLY), std::system_error);
  stdfs::create_directory(root / "in");
  stdfs::create_directory_symlink(root / "in", root / "in-link", ec);
  if (!ec && platform::IS_WINDOWS) EXPECT_THROW(open_beneath(root, root / "in-link", O_RDONLY), std::system_error);
}

// The atomic write replaces an existing file whole, under a Chinese name, and leaves no
// temporary behind.
TEST(WriteAtomic, ReplacesAnExistingFileAndLeavesNoTemporary) {
  testing::TempDir tmp;
  stdfs::path file = tmp.path() / u8path("配置.json");
  put(file, "old and longer");
  write_atomic(file, "新\n", 0600);
  EXPECT_EQ(read_file(file), "新\n");
  append_file(file, "再", 0600);
  EXPECT_EQ(read_file(file), "新\n再");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// Removing a tree from a folder's descriptor: everything below goes, links are removed
// as links and never followed.
TEST(RemoveTreeAt, RemovesEverythingBelowWithoutFollowingLinks) {
  testing::TempDir tmp;
  put(tmp / "keep/k.txt", "K");
  put(tmp / "ws/tree/a/b/c.txt", "C");
  std::error_code ec;
  stdfs::create_directory_symlink(tmp / "keep", tmp / "ws/tree/a/out-link", ec);
  if (ec && !platform::IS_WINDOWS) FAIL() << ec.message();
  File ws = open_folder(tmp / "ws");
  remove_tree_at(ws.get(), "tree");
  EXPECT_FALSE(stdfs::exists(tmp / "ws/tree"));
  EXPECT_TRUE(stdfs::exists(tmp / "keep/k.txt"));
  EXPECT_THROW(remove_tree_at(ws.get(), "tree"), std::system_error);
}

TEST(OpenBeneath, ALinkSwappedInNeverLeadsOut) {
  if (platform::IS_WINDOWS) GTEST_SKIP() << "Windows renames nothing over a file held open, and refuses links";
  testing::TempDir tmp;
  stdfs::path root = tmp / "ws";
  put(tmp / "secret.txt", "SECRET");
  put(root / "file", "INSIDE");
  std::atomic<bool> stop{false};
  // Renames are atomic: "file" is always either a file inside or a link out.
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) {
      stdfs::path next = root / ".next";
      std::error_code ec;
      stdfs::remove(next, ec);
      if (i % 2) stdfs::create_symlink(tmp / "secret.txt", next, ec);
      else put(next, "INSIDE");
      stdfs::rename(next, root / "file", ec);
    }
  });
  int inside = 0, refused = 0, leaked = 0;
  for (int i = 0; i < 20000; ++i) {
    try {
      File f = open_beneath(root, root / "file", O_RDONLY);
      std::string got = content(f);
      if (got == "SECRET") ++leaked;
      else ++inside;
    } catch (const std::system_error&) {
      ++refused;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(inside, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace orvantis::fs
