// The approval event of a file change, timed by hand (see diff_bench.sh beside this file).
//   diff_bench WORKSPACE FILE NEW_CONTENT_FILE [REPEAT]
// Works out a write_file of FILE (relative to WORKSPACE) with the content of
// NEW_CONTENT_FILE as the agent does before asking (read, fingerprint, diff, view), then
// builds the approval event's frame as the bridge sends it. Prints the median and
// fastest time of REPEAT rounds and the frame's size, of which the diff's part.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/tools/tools.h"
#include "common/fs.h"
#include "common/json.h"

int main(int argc, char** argv) {
  using namespace orvantis;
  using Clock = std::chrono::steady_clock;
  if (argc < 4) {
    std::fprintf(stderr, "usage: diff_bench WORKSPACE FILE NEW_CONTENT_FILE [REPEAT]\n");
    return 2;
  }
  int repeat = argc > 4 ? std::stoi(argv[4]) : 20;
  std::string content = fs::read_file(argv[3]).value_or("");
  tools::LocalTools tools(argv[1]);
  Json args = {{"path", argv[2]}, {"content", content}};
  std::vector<double> ms;
  std::string frame;
  std::size_t diff_bytes = 0;
  for (int i = 0; i < repeat + 1; ++i) {
    auto t0 = Clock::now();
    tools::FileChange change = tools.prepare_change("write_file", args);
    if (change.failure) {
      std::fprintf(stderr, "%s\n", change.failure->c_str());
      return 1;
    }
    Json request = {{"type", "approval_request"}, {"approval_id", "0123456789abcdef"}, {"name", "write_file"},
                    {"label", "写入"}, {"level", "modify"}, {"allow_session", true}, {"args", args},
                    {"change", change.view}};
    frame = "data: " + dump_line(request) + "\n\n";
    double t = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    diff_bytes = change.view.value("diff", std::string()).size();
    if (i > 0) ms.push_back(t);  // the first round opens the diff module
  }
  std::sort(ms.begin(), ms.end());
  std::printf("approval event: median %.2f ms, fastest %.2f ms over %d rounds; frame %zu bytes (diff %zu, args %zu)\n",
              ms[ms.size() / 2], ms.front(), repeat, frame.size(), diff_bytes, content.size());
  return 0;
}
