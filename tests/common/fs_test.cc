/*
 * Tries out append_file on a disk that is really full, and FileLock's rules on who may hold a lock
 * beside whom. The disk test appends one line, fills the mount, has a larger append fail for want
 * of room, then frees space and repeats it. The lock test relies on scopes: a lock lasts as long
 * as the object that try_take returned.
 */
#include "common/fs.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/mount.h>
#endif

#include <fstream>
#include <string>

#include "support.h"

namespace orvantis::fs {
namespace {

#if defined(__linux__)
// A small file system of its own (Linux, and the right to mount) fills for real.
TEST(AppendFile, AFullDiskLeavesTheFileAsItWasAndTheNextAppendWhole) {
  testing::TempDir dir;
  stdfs::path disk = dir / "disk";
  stdfs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "cannot mount a small file system here";
  // Declared after `dir`, so it is destroyed first: the mount has to be gone before the folder it
  // sits in. MNT_DETACH lets the unmount go through even while something there is still open.
  struct Unmount {
    stdfs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};

  stdfs::path log = disk / "log.jsonl";
  append_file(log, "{\"n\": 1}\n", 0600);
  {
    std::ofstream filler(disk / "filler", std::ios::binary);
    std::string block(4096, 'f');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  // Frees 16 KB, so an append of just over 64 KB could start writing before it runs out; with no
  // room at all there would be no partial line to undo.
  stdfs::resize_file(disk / "filler", stdfs::file_size(disk / "filler") - 16 * 1024);

  // More than is left: part of it would fit.
  std::string big = "{\"text\": \"" + std::string(64 * 1024, 'x') + "\"}\n";
  try {
    append_file(log, big, 0600);
    FAIL() << "the append into a full disk succeeded";
  } catch (const stdfs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_space_on_device);
  }
  EXPECT_EQ(read_file(log), "{\"n\": 1}\n");

  stdfs::remove(disk / "filler");
  append_file(log, big, 0600);
  EXPECT_EQ(read_file(log), "{\"n\": 1}\n" + big);
}
#endif

TEST(FileLock, AnExclusiveLockIsHeldAloneAndSharedOnesTogether) {
  testing::TempDir dir;
  stdfs::path p = dir / "app.lock";
  {
    std::optional<FileLock> first = FileLock::try_take(p);
    ASSERT_TRUE(first);
    EXPECT_FALSE(FileLock::try_take(p)) << "a second exclusive lock";
    EXPECT_FALSE(FileLock::try_take(p, true)) << "a shared lock beside an exclusive one";
  }
  {
    std::optional<FileLock> reader = FileLock::try_take(p, true);
    ASSERT_TRUE(reader) << "the lock is given back when its holder goes";
    EXPECT_TRUE(FileLock::try_take(p, true)) << "shared locks together";
    EXPECT_FALSE(FileLock::try_take(p)) << "an exclusive lock beside a shared one";
  }
  EXPECT_TRUE(FileLock::try_take(p));
  EXPECT_THROW(FileLock::try_take(dir / "missing" / "app.lock"), stdfs::filesystem_error);
}

}  // namespace
}  // namespace orvantis::fs
