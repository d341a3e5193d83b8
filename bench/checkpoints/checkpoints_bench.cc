// Timings of the workspace checkpoints, run by hand (see run.sh beside this file, which
// also times git itself on the same folder).
//   checkpoints_bench make DIR FILES MB      fills DIR with FILES text files of MB in all
//   checkpoints_bench time DIR               first checkpoint, the stat floor, a checkpoint
//                                            with nothing changed, one after one file changed
//   checkpoints_bench tasks DIR N            N tasks that each edit one line of a 1 MB file
//                                            (a checkpoint before, after the step, at the end,
//                                            then the store's upkeep); the store's size
// ORVANTIS_HOME says where the stores go.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "agent/checkpoints/checkpoints.h"
#include "agent/tools/tools.h"

namespace {

using namespace orvantis;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Text that compresses about as well as source code does.
std::string text_of(std::size_t size, std::mt19937_64& rng) {
  static const char* words[] = {"return", "value", "const", "std::string", "if", "for", "(i = 0;", "}", "{",
                                "auto",   "int",   "x",     "y",           "+=", "\n", "  ",      "name", "0x1f"};
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    out += words[rng() % (sizeof words / sizeof *words)];
    out += ' ';
    if (rng() % 9 == 0) out += std::to_string(rng() % 100000);
  }
  out.resize(size);
  return out;
}

int make(const char* dir, long files, long mb) {
  std::mt19937_64 rng(42);
  std::size_t each = static_cast<std::size_t>(mb) * 1000000 / static_cast<std::size_t>(files);
  for (long i = 0; i < files; ++i) {
    stdfs::path p = stdfs::path(dir) / ("d" + std::to_string(i / 500)) / ("s" + std::to_string(i / 50 % 10)) /
                    ("f" + std::to_string(i) + ".txt");
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text_of(each, rng);
  }
  std::printf("made %ld files, %ld MB in %s\n", files, mb, dir);
  return 0;
}

// The floor: the same walk with one stat per entry and nothing else.
std::size_t stat_walk(int dirfd) {
  int dup = ::dup(dirfd);
  DIR* d = ::fdopendir(dup);
  std::size_t n = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    if (std::find(tools::SKIP_DIRS.begin(), tools::SKIP_DIRS.end(), std::string_view(e->d_name)) !=
        tools::SKIP_DIRS.end())
      continue;
    struct stat st;
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++n;
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      n += stat_walk(sub);
      ::close(sub);
    }
  }
  ::closedir(d);
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int time_it(const char* dir) {
  auto store = checkpoints::Store::open(stdfs::canonical(dir), checkpoints::Limits{});
  auto t0 = Clock::now();
  checkpoints::Snapshot first = store->take("first");
  std::printf("first checkpoint: %.0f ms (%llu files, %.0f MB)\n", ms_since(t0),
              static_cast<unsigned long long>(first.files), first.bytes / 1e6);
  std::vector<double> floor, same;
  for (int i = 0; i < 7; ++i) {
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY);
    t0 = Clock::now();
    stat_walk(fd);
    floor.push_back(ms_since(t0));
    ::close(fd);
    t0 = Clock::now();
    store->take("same");
    same.push_back(ms_since(t0));
  }
  double f = median(floor), s = median(same);
  std::printf("stat floor: %.2f ms; nothing changed: %.2f ms (%.2fx the floor)\n", f, s, s / f);
  std::vector<double> one;
  for (int i = 0; i < 5; ++i) {
    std::ofstream(stdfs::path(dir) / "d0/s0/f0.txt", std::ios::app) << "one more line " << i << "\n";
    t0 = Clock::now();
    store->take("one");
    one.push_back(ms_since(t0));
  }
  std::printf("one file changed: %.2f ms\n", median(one));
  return 0;
}

int tasks(const char* dir, int n) {
  stdfs::create_directories(dir);
  std::mt19937_64 rng(7);
  std::vector<std::string> lines;
  std::size_t total = 0;
  while (total < 1000000) {
    lines.push_back(text_of(60, rng));
    total += 61;
  }
  stdfs::path file = stdfs::path(dir) / "big.txt";
  auto write = [&] {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (const auto& l : lines) out << l << '\n';
  };
  write();
  auto store = checkpoints::Store::open(stdfs::canonical(dir), checkpoints::Limits{});
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    store->take("before");
    lines[rng() % lines.size()] = "edited in task " + std::to_string(i);
    write();
    store->take("after step");
    store->take("end");
    store->maintain();
  }
  std::uint64_t loose_then_packed = store->maintain();
  std::printf("%d tasks editing one line of a %.1f MB file: %.0f ms in all, store %.2f MB\n", n, total / 1e6,
              ms_since(t0), loose_then_packed / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && !std::strcmp(argv[1], "make")) return make(argv[2], std::atol(argv[3]), std::atol(argv[4]));
  if (argc >= 3 && !std::strcmp(argv[1], "time")) return time_it(argv[2]);
  if (argc >= 4 && !std::strcmp(argv[1], "tasks")) return tasks(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: checkpoints_bench make DIR FILES MB | time DIR | tasks DIR N\n");
  return 2;
}
