// What one refresh of the status window's log box costs as the log grows, run by hand:
//   log_tail_bench FILE [REPEAT]
// Times `log_tail` (the end of the file only) against reading and decoding the whole
// file and taking the same last 4000 characters, and checks that both give the same.
#include <chrono>
#include <cstdio>
#include <string>

#include "common/fs.h"
#include "common/text.h"
#include "deskrun/window.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace orvantis;
  if (argc < 2) {
    std::fprintf(stderr, "usage: log_tail_bench FILE [REPEAT]\n");
    return 2;
  }
  std::filesystem::path file = argv[1];
  int repeat = argc > 2 ? std::stoi(argv[2]) : 20;

  std::string tail, whole;
  auto t0 = Clock::now();
  for (int i = 0; i < repeat; ++i) tail = deskrun::log_tail(file);
  double tail_ms = ms_since(t0) / repeat;

  t0 = Clock::now();
  for (int i = 0; i < repeat; ++i)
    whole = text::last_chars(text::decode_lossy(fs::read_file(file).value_or("")), 4000);
  double whole_ms = ms_since(t0) / repeat;

  std::printf("file %.1f MB: tail-only %.3f ms, whole file %.1f ms per refresh; same text: %s\n",
              static_cast<double>(std::filesystem::file_size(file)) / 1e6, tail_ms, whole_ms,
              tail == whole ? "yes" : "NO");
  return tail == whole ? 0 : 1;
}
