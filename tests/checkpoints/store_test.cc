#include "agent/checkpoints/checkpoints.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "common/fs.h"
#include "tree.h"

namespace orvantis::checkpoints {
namespace {

namespace stdfs = std::filesystem;
using testing::tree_state;

class Folder {
 public:
  explicit Folder(const char* prefix) {
    path_ = stdfs::canonical(fs::make_temporary_folder(stdfs::temp_directory_path(), prefix));
  }
  ~Folder() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

void write(const stdfs::path& p, const std::string& content, bool exec = false) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  if (exec) ::chmod(p.c_str(), 0755);
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ORVANTIS_HOME", home.path().c_str(), 1);
    std::string why;
    ASSERT_TRUE(available(&why)) << why;
    limits.max_file_bytes = 1000;
  }
  Folder home{"orvantis-cp-home-"};
  Folder ws{"orvantis-cp-ws-"};
  Limits limits;
};

// Everything a task can do to a tree, undone and redone: contents, executable bits,
// empty folders, a folder turned into a file and a file into a folder, links, and a
// nested repository's .git that is never part of it.
TEST_F(StoreTest, RestoreBringsTheTreeBackByteForByteAndRedoForward) {
  const stdfs::path& w = ws.path();
  write(w / "a.txt", "alpha\n");
  write(w / "run.sh", "#!/bin/sh\necho hi\n", true);
  write(w / "dir/inner.txt", "inner\n");
  write(w / "will-be-folder", "plain file\n");
  stdfs::create_directories(w / "empty/deeper");
  stdfs::create_symlink("a.txt", w / "link");
  write(w / ".git/HEAD", "ref: refs/heads/main\n");
  write(w / "node_modules/x/index.js", "module\n");
  write(w / "big.bin", std::string(5000, 'b'));
  std::string git_before = tree_state(w / ".git");

  auto store = Store::open(w, limits);
  Snapshot a = store->take("before");
  ASSERT_FALSE(a.too_large);
  ASSERT_EQ(a.skipped.size(), 1u);
  EXPECT_EQ(a.skipped[0].path, "big.bin");
  std::string state_a = tree_state(w);

  write(w / "a.txt", "changed\n");
  ::chmod((w / "run.sh").c_str(), 0644);
  stdfs::remove_all(w / "dir");
  write(w / "dir", "now a file\n");
  stdfs::remove(w / "will-be-folder");
  write(w / "will-be-folder/child.txt", "child\n");
  stdfs::remove_all(w / "empty");
  stdfs::create_directories(w / "new-empty");
  stdfs::remove(w / "link");
  stdfs::create_symlink("run.sh", w / "link");
  write(w / "added.txt", "new\n");
  Snapshot b = store->take("after");
  std::string state_b = tree_state(w);
  ASSERT_NE(state_a, state_b);

  std::vector<Change> changes = store->changes(a.id, b.id, true);
  EXPECT_GE(changes.size(), 6u);
  auto text = std::find_if(changes.begin(), changes.end(), [](const Change& c) { return c.path == "a.txt"; });
  ASSERT_NE(text, changes.end());
  EXPECT_EQ(text->status, "modified");
  EXPECT_NE(text->patch.find("-alpha\n+changed"), std::string::npos) << text->patch;

  Plan plan = store->preview(a.id, b.id);
  EXPECT_TRUE(has(plan.restored, "a.txt"));
  EXPECT_TRUE(has(plan.recreated, "dir/inner.txt"));
  EXPECT_TRUE(has(plan.deleted, "added.txt"));
  EXPECT_TRUE(plan.changed_since.empty());

  Restored undo = store->restore(a.id, b.id, "undo");
  EXPECT_TRUE(undo.plan.failed.empty());
  EXPECT_EQ(tree_state(w), state_a);
  EXPECT_EQ(tree_state(w / ".git"), git_before);

  Restored redo = store->restore(undo.before, undo.after, "redo");
  EXPECT_TRUE(redo.plan.failed.empty());
  EXPECT_EQ(tree_state(w), state_b);
  EXPECT_EQ(tree_state(w / ".git"), git_before);
}

// A file changed by hand after the recorded state is named before it is overwritten;
// a file left out for its size is named as one that cannot come back.
TEST_F(StoreTest, PreviewNamesFilesChangedSinceAndFilesItCannotBringBack) {
  const stdfs::path& w = ws.path();
  write(w / "kept.txt", "one\n");
  write(w / "big.bin", std::string(4000, 'x'));
  auto store = Store::open(w, limits);
  Snapshot a = store->take("a");
  write(w / "kept.txt", "two\n");
  stdfs::remove(w / "big.bin");
  Snapshot b = store->take("b");
  write(w / "kept.txt", "by hand\n");

  Plan plan = store->preview(a.id, b.id);
  EXPECT_EQ(plan.changed_since, std::vector<std::string>{"kept.txt"});
  ASSERT_EQ(plan.cannot_restore.size(), 1u);
  EXPECT_EQ(plan.cannot_restore[0].path, "big.bin");
  EXPECT_EQ(plan.cannot_restore[0].size, 4000u);
}

// A folder swapped for a link to a place outside the workspace is put back as a
// folder; nothing is written through the link.
TEST_F(StoreTest, RestoreNeverWritesThroughALinkOutOfTheWorkspace) {
  Folder outside("orvantis-cp-out-");
  const stdfs::path& w = ws.path();
  write(w / "sub/f.txt", "mine\n");
  auto store = Store::open(w, limits);
  Snapshot a = store->take("a");
  stdfs::remove_all(w / "sub");
  stdfs::create_symlink(outside.path(), w / "sub");
  store->take("b");

  Restored r = store->restore(a.id, "", "undo");
  EXPECT_TRUE(r.plan.failed.empty());
  EXPECT_TRUE(stdfs::is_empty(outside.path()));
  EXPECT_FALSE(stdfs::is_symlink(w / "sub"));
  std::ifstream in(w / "sub/f.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "mine\n");
}

// Past the cap the store refuses the workspace instead of filling the disk; an unknown
// checkpoint and a vanished workspace are refused with a clear text.
TEST_F(StoreTest, RefusesWhatItCannotDo) {
  const stdfs::path& w = ws.path();
  write(w / "a.txt", std::string(900, 'a'));
  write(w / "b.txt", std::string(900, 'b'));
  Limits small = limits;
  small.max_bytes = 1000;
  EXPECT_TRUE(Store::open(w, small)->take("x").too_large);

  auto store = Store::open(w, limits);
  try {
    store->preview(std::string(40, 'a'), "");
    FAIL() << "no error";
  } catch (const CheckpointError& e) {
    EXPECT_NE(e.message().find("找不到这个检查点"), std::string::npos) << e.message();
  }
  Snapshot a = store->take("a");
  stdfs::remove_all(w);
  try {
    store->restore(a.id, "", "undo");
    FAIL() << "no error";
  } catch (const CheckpointError& e) {
    EXPECT_NE(e.message().find("工作目录已经不存在"), std::string::npos) << e.message();
  }
  stdfs::create_directories(w);
}

// Pruning keeps the newest checkpoints and repacks the rest into deltas: a hundred
// one-line edits of a large file cost little more than the file once.
TEST_F(StoreTest, PruningAndRepackingKeepTheStoreSmall) {
  const stdfs::path& w = ws.path();
  Limits l;
  l.max_count = 5;
  std::string body;
  for (int i = 0; i < 20000; ++i) body += "line " + std::to_string(i * 7919 % 100003) + "\n";
  auto store = Store::open(w, l);
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    write(w / "big.txt", "edit " + std::to_string(i) + "\n" + body);
    ids.push_back(store->take("t").id);
  }
  std::uint64_t size = store->maintain();
  EXPECT_LT(size, body.size());
  EXPECT_TRUE(store->has(ids.back()));
  EXPECT_FALSE(store->has(ids.front()));
  // The stat cache still names contents that are there.
  write(w / "other.txt", "x\n");
  Snapshot after = store->take("after");
  EXPECT_EQ(store->changes(ids.back(), after.id, false).size(), 1u);
  EXPECT_EQ(store->restore(ids[6], "", "undo").plan.failed.size(), 0u);
}

}  // namespace
}  // namespace orvantis::checkpoints
