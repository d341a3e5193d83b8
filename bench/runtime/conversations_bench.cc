// Listing and searching many conversations, run by hand. Makes N conversations on disk
// (session file, display log and text file each, about 3 KB per conversation), then
// times, median of REPEAT runs:
//   floor, folder scan      reading the sessions folder with size and time of each
//                           file: the least that noticing outside changes costs
//   floor, folder names     reading the names in the sessions folder, which the app
//                           does at start to notice files it has not listed
//   floor, index read       reading and parsing the index alone
//   open, with index        what the app does at start: index read plus folder scan
//   open, no index          the same when the index is lost: every session file is read
//   GET /local/conversations          first page (100) from the real app over HTTP
//   GET /local/conversations, 500     a larger page
//   search, no match        reads every text file: the worst case of a search
//
//   conversations_bench [N] [REPEAT]    (run from the build folder's bin/)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/runtime/runtime.h"
#include "common/fs.h"
#include "common/json.h"
#include "support.h"

using namespace orvantis;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double time_ms(const std::function<void()>& fn) {
  auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void report(const char* name, int repeat, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < repeat; ++i) t.push_back(time_ms(fn));
  std::sort(t.begin(), t.end());
  std::printf("%-34s median %8.2f ms   min %8.2f   max %8.2f\n", name, t[t.size() / 2], t.front(), t.back());
}

// Conversations written straight to disk (no fsync per file, unlike the app's own
// saves, so that making 10,000 of them takes seconds, not minutes).
void make_conversations(const stdfs::path& home, int n) {
  stdfs::create_directories(home / "sessions");
  stdfs::create_directories(home / "conversations");
  auto now = stdfs::file_time_type::clock::now();
  std::string reply(300, 'x');
  for (int i = 0; i < n; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016x", i);
    std::string prompt = "第 " + std::to_string(i) + " 个对话：把下载目录里的图片按拍摄日期整理到文件夹里";
    Json items = Json::array({
        Json{{"role", "user"}, {"content", prompt}},
        Json{{"type", "message"}, {"role", "assistant"}, {"content", Json::array({Json{{"type", "output_text"}, {"text", reply}}})}},
        Json{{"type", "function_call"}, {"name", "run_command"}, {"arguments", R"({"cmd": "ls ~/Downloads"})"}, {"call_id", "c1"}},
        Json{{"type", "function_call_output"}, {"call_id", "c1"}, {"output", std::string(600, 'y')}},
    });
    stdfs::path p = home / "sessions" / (std::string(id) + ".json");
    std::ofstream(p, std::ios::binary) << dump_line(Json{{"id", id}, {"items", items}});
    stdfs::last_write_time(p, now - std::chrono::seconds(n - i));
    runtime::DisplayLog log(id);
    for (const Json& e : runtime::DisplayLog::from_items(items)) log.add(e);
    log.flush(true);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  int repeat = argc > 2 ? std::atoi(argv[2]) : 9;
  testing::TempDir root;
  stdfs::path home = root.path() / "orvantis";
  setenv("ORVANTIS_HOME", home.c_str(), 1);
  std::printf("making %d conversations… ", n);
  std::fflush(stdout);
  std::printf("%.1f s\n", time_ms([&] { make_conversations(home, n); }) / 1000);

  std::printf("open, no index (first run, builds it): %.1f ms\n", time_ms([] { runtime::Conversations::open(); }));
  std::printf("index: %.2f MB\n", stdfs::file_size(home / "conversations.json") / 1e6);

  report("floor, folder scan", repeat, [&] {
    long long sum = 0;
    for (const auto& e : stdfs::directory_iterator(home / "sessions"))
      sum += static_cast<long long>(e.file_size()) + e.last_write_time().time_since_epoch().count();
    if (sum == 42) std::puts("");
  });
  report("floor, folder names", repeat, [&] {
    std::size_t sum = 0;
    for (const auto& e : stdfs::directory_iterator(home / "sessions")) sum += e.path().filename().native().size();
    if (sum == 42) std::puts("");
  });
  report("floor, index read", repeat, [&] { parse_json(fs::read_file(home / "conversations.json").value()); });
  report("open, with index", repeat, [] { runtime::Conversations::open(); });
  stdfs::path index = home / "conversations.json";
  report("open, no index", std::min(repeat, 3), [&] {
    stdfs::remove(index);
    runtime::Conversations::open();
  });

  testing::App app(testing::AppOptions{.root = root.path()});
  auto get = [&](const std::string& target) {
    testing::HttpReply r = app.get(target);
    if (r.status != 200) std::printf("%s: status %d\n", target.c_str(), r.status);
  };
  report("GET /local/conversations", repeat, [&] { get("/local/conversations"); });
  report("GET /local/conversations, 500", repeat, [&] { get("/local/conversations?limit=500"); });
  report("search, no match", repeat, [&] { get("/local/conversations?q=%E6%B2%A1%E6%9C%89%E8%BF%99%E5%8F%A5"); });
  report("search, title of the oldest", repeat, [&] { get("/local/conversations?q=%E7%AC%AC%200%20%E4%B8%AA"); });
  unsetenv("ORVANTIS_HOME");
  return 0;
}
