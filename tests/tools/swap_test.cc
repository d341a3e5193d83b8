// The file tools and the archive against a folder that keeps being swapped for a link
// out of the workspace between their check of a path and their use of it: whatever the
// timing, nothing outside is read, listed, written or removed.
#include <fcntl.h>
#include <stdio.h>
#include <zip.h>

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "agent/tools/tools.h"
#include "helpers.h"

namespace orvantis::tools {
namespace {

using testing::TempDir;

// Every member's content of an archive.
std::vector<std::string> contents(const stdfs::path& file) {
  std::vector<std::string> out;
  int err = 0;
  zip_t* za = zip_open(file.c_str(), ZIP_RDONLY, &err);
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (f) zip_fread(f, content.data(), st.size);
    zip_fclose(f);
    out.push_back(content);
  }
  zip_close(za);
  return out;
}

TEST(SwappedFolder, NeverLetsTheFileToolsOrTheArchiveActOutside) {
  TempDir tmp;
  stdfs::path ws = tmp / "ws", out = tmp / "out";
  testing::write(out / "victim.txt", "SECRET");
  testing::write(out / "sub/keep.txt", "SECRET");
  testing::write(out / "only-outside.txt", "SECRET");
  testing::write(ws / "dir/victim.txt", "INSIDE");
  testing::write(ws / "dir/sub/x.txt", "INSIDE");
  stdfs::create_symlink(out, ws / ".alt");

  // "dir" and ".alt" trade places atomically: "dir" is a real folder or a link out.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    bool real_at_dir = true;
    while (!stop) {
      ::renameat2(AT_FDCWD, (ws / "dir").c_str(), AT_FDCWD, (ws / ".alt").c_str(), RENAME_EXCHANGE);
      real_at_dir = !real_at_dir;
      stdfs::path real = ws / (real_at_dir ? "dir" : ".alt");
      std::error_code ec;
      if (!stdfs::exists(real / "victim.txt", ec)) testing::write(real / "victim.txt", "INSIDE");
      if (!stdfs::exists(real / "sub", ec)) testing::write(real / "sub/x.txt", "INSIDE");
    }
  });

  LocalTools tools(ws);
  int done = 0, refused = 0, leaked = 0;
  auto attempt = [&](auto&& fn) {
    try {
      fn();
      ++done;
    } catch (const std::exception&) {
      ++refused;
    }
  };
  for (int i = 0; i < 1500; ++i) {
    attempt([&] { tools.delete_file("dir/victim.txt"); });
    attempt([&] { tools.delete_file("dir/sub"); });
    attempt([&] { tools.write_file("dir/new/x.txt", "W"); });
    attempt([&] {
      if (tools.read_file("dir/victim.txt").find("SECRET") != std::string::npos) ++leaked;
    });
    attempt([&] {
      if (tools.list_files("dir").find("only-outside") != std::string::npos) ++leaked;
    });
    if (i % 50 == 0) {
      attempt([&] {
        Archive a = tools.zip_all();
        for (const std::string& c : contents(a.file)) leaked += c.find("SECRET") != std::string::npos;
        stdfs::remove(a.file);
      });
    }
  }
  stop = true;
  swapper.join();

  EXPECT_EQ(leaked, 0);
  EXPECT_GT(done, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(testing::slurp(out / "victim.txt"), "SECRET");
  EXPECT_EQ(testing::slurp(out / "sub/keep.txt"), "SECRET");
  EXPECT_FALSE(stdfs::exists(out / "new"));
  EXPECT_FALSE(stdfs::exists(out / "x.txt"));
}

}  // namespace
}  // namespace orvantis::tools
