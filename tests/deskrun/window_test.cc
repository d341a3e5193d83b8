// The status window of the real `orvantis` program on a private X server: what it
// shows (judged by the colours the window uses, in the places the layout gives),
// that the log box follows the log, the buttons, and the ways out. Screenshots go to
// the folder the first test prints. Without a display the program runs windowless.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <thread>

#include "common/fs.h"
#include "common/json.h"
#include "deskrun/window.h"
#include "support.h"
#include "xserver.h"

namespace orvantis::testing {
namespace {

using namespace std::chrono_literals;
using deskrun::Rect;

constexpr const char* TITLE = "Orvantis 助手";

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The launcher's window: a note of one line and two buttons.
deskrun::WindowLayout launcher_layout(int width, int height) {
  deskrun::WindowOptions opts;
  opts.note = "note";
  opts.buttons = {{"打开界面", "http"}, {"退出", ""}};
  return deskrun::layout_window(opts, width, height);
}

bool close_to(Rgb p, int r, int g, int b, int tolerance = 40) {
  return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance && std::abs(p.b - b) <= tolerance;
}

bool any_pixel(const Image& img, const Rect& r, const std::function<bool(Rgb)>& test) {
  for (int y = r.y; y < r.y + r.h && y < img.height; ++y)
    for (int x = r.x; x < r.x + r.w && x < img.width; ++x)
      if (test(img.at(x, y))) return true;
  return false;
}

bool dark(Rgb p) { return p.r < 100 && p.g < 100 && p.b < 100; }

// The top row of the log box's text area holding a dark run of at least `run` pixels
// — only the marker line of block characters draws one; nullopt when there is none.
// The box's frame and scroll bar are left out.
std::optional<int> marker_row(const Image& img, const Rect& log, int run = 200) {
  Rect text{log.x + 4, log.y + 4, log.w - 8 - 20, log.h - 8};
  for (int y = text.y; y < text.y + text.h; ++y) {
    int len = 0;
    for (int x = text.x; x < text.x + text.w; ++x) {
      len = dark(img.at(x, y)) ? len + 1 : 0;
      if (len >= run) return y;
    }
  }
  return std::nullopt;
}

std::string click_at(unsigned long window, const Rect& r) {
  return "mousemove --window " + std::to_string(window) + " " + std::to_string(r.x + r.w / 2) + " " +
         std::to_string(r.y + r.h / 2) + " click 1";
}

std::filesystem::path screenshot_dir() {
  std::filesystem::path dir = std::filesystem::path(orvantis::testing::bin_dir()) / ".." / "screenshots" / "deskrun";
  std::filesystem::create_directories(dir);
  return std::filesystem::weakly_canonical(dir);
}

// The real program with a home of its own, started on `display`.
struct Desktop {
  TempDir home;
  std::optional<Proc> proc;
  std::string url;

  // `config`: members of config.json besides the port, as JSON text without braces.
  explicit Desktop(const std::string& display, const std::string& config = "") {
    std::filesystem::create_directories(home / "home");
    std::filesystem::create_directories(home / "orvantis");
    std::ofstream(home / "orvantis/config.json") << "{\"bridge_port\": " << free_port() << (config.empty() ? "" : ", ") << config << "}";
    proc.emplace(std::vector<std::string>{bin_dir() + "/orvantis"},
                 std::vector<std::pair<std::string, std::string>>{{"HOME", (home / "home").string()},
                                                                  {"ORVANTIS_HOME", (home / "orvantis").string()},
                                                                  {"SHELL", "/bin/sh"},
                                                                  {"DISPLAY", display},
                                                                  {"ORVANTIS_HEADLESS", "0"},
                                                                  {"ORVANTIS_NO_BROWSER", "1"}},
                 home / "app.out");
    if (!proc->wait_output("已启动：")) throw std::runtime_error("app did not start: " + proc->output());
    std::smatch m;
    std::string out = proc->output();
    if (std::regex_search(out, m, std::regex("已启动：(http://127\\.0\\.0\\.1:\\d+)"))) url = m[1];
  }
  std::filesystem::path log_file() const { return home / "home/.local/state/Orvantis/logs/assistant.log"; }
  void append(const std::string& text) const { std::ofstream(log_file(), std::ios::app) << text; }
  int count(const std::string& text) const {
    std::string out = proc->output();
    int n = 0;
    for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
};

class StatusWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { x_ = new Xvfb(); }
  static void TearDownTestSuite() { delete x_; }
  static Xvfb* x_;
};
Xvfb* StatusWindow::x_ = nullptr;

TEST_F(StatusWindow, ShowsItsElementsFollowsTheLogAndQuits) {
  Desktop app(x_->display());
  XClient x(x_->display());
  unsigned long win = x.wait_window(TITLE, 20s);
  ASSERT_NE(win, 0u) << app.proc->output();
  int w = 0, h = 0;
  x.size(win, w, h);
  EXPECT_EQ(w, deskrun::WINDOW_WIDTH);
  EXPECT_EQ(h, deskrun::WINDOW_HEIGHT);

  // The page is not opened after 1.5 s with browsers off; the line says so instead.
  std::string line = "[无头模式] 未打开浏览器：" + app.url;
  ASSERT_TRUE(app.proc->wait_output(line)) << app.proc->output();

  deskrun::WindowLayout l = launcher_layout(w, h);
  Image img = x.capture(win);
  EXPECT_TRUE(any_pixel(img, l.headline, dark)) << "headline";
  EXPECT_TRUE(any_pixel(img, l.url, [](Rgb p) { return close_to(p, 0x4f, 0x5d, 0xf0); })) << "address colour";
  EXPECT_TRUE(any_pixel(img, l.note, [](Rgb p) { return close_to(p, 0xb7, 0x79, 0x1f); })) << "note colour";
  EXPECT_TRUE(any_pixel(img, l.heading, [](Rgb p) { return close_to(p, 0x88, 0x88, 0x88, 12); })) << "heading";
  EXPECT_FALSE(any_pixel(img, l.heading, dark)) << "heading is grey, not black";
  for (const Rect& b : l.buttons) EXPECT_TRUE(any_pixel(img, b, dark)) << "button label";
  EXPECT_TRUE(any_pixel(img, l.log, [](Rgb p) { return close_to(p, 255, 255, 255, 2); })) << "log box";
  EXPECT_TRUE(any_pixel(img, l.log, dark)) << "log text";
  // A new line shows at the bottom of the box, and the box keeps following the end.
  EXPECT_FALSE(marker_row(img, l.log).has_value());
  std::string marker;
  for (int i = 0; i < 40; ++i) marker += "█";
  app.append(marker + "\n");
  std::optional<int> row;
  ASSERT_TRUE(eventually([&] { return (row = marker_row(x.capture(win), l.log)).has_value(); }))
      << "the marker line never showed";
  app.append("一\n二\n三\n");
  ASSERT_TRUE(eventually([&] {
    std::optional<int> now = marker_row(x.capture(win), l.log);
    return now && *now < *row - 20;
  })) << "the box did not follow the new lines";
  std::filesystem::path shots = screenshot_dir();
  std::cout << "screenshots: " << shots.string() << std::endl;
  EXPECT_TRUE(screenshot(x_->display(), shots / "status-window.png"));

  // "打开界面" prints the line again.
  ASSERT_EQ(xdotool(x_->display(), click_at(win, l.buttons[0])), 0);
  EXPECT_TRUE(eventually([&] { return app.count(line) == 2; })) << app.proc->output();

  // A larger window gives the log box the room; the buttons stay where they were.
  ASSERT_EQ(xdotool(x_->display(), "windowsize " + std::to_string(win) + " 760 560"), 0);
  ASSERT_TRUE(eventually([&] {
    x.size(win, w, h);
    return w == 760 && h == 560;
  }));
  deskrun::WindowLayout big = launcher_layout(760, 560);
  ASSERT_TRUE(eventually([&] {
    Image now = x.capture(win);
    return close_to(now.at(big.log.x + big.log.w - 30, big.log.y + big.log.h - 8), 255, 255, 255, 2);
  })) << "the log box did not grow";
  EXPECT_TRUE(screenshot(x_->display(), shots / "status-window-resized.png"));

  ASSERT_EQ(xdotool(x_->display(), click_at(win, big.buttons[1])), 0);
  EXPECT_EQ(app.proc->wait_exit(10s), std::optional<int>(0));
}

// Live processes whose command line contains `marker` (zombies count as gone).
std::vector<pid_t> live(const std::string& marker) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read: its files then read as empty.
    std::string cmdline = fs::read_file(entry.path() / "cmdline").value_or("");
    std::string stat = fs::read_file(entry.path() / "stat").value_or("");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(marker) == std::string::npos) continue;
    std::size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') out.push_back(std::stoi(pid));
  }
  return out;
}

// Every way out of the window, each with a file run going that started a background
// job: the app ends with the code the way gives, and takes the run and its job along.
TEST_F(StatusWindow, EveryWayOutEndsTheAppAndWhatItStarted) {
  struct Case {
    const char* name;
    std::function<void(XClient&, unsigned long, Proc&)> act;
    int want;
    std::string job, run;  // markers of the processes that must not survive
  } cases[] = {
      {"close box", [](XClient& x, unsigned long win, Proc&) { x.close(win); }, 0, "sleep 1011.5", "sleep 1012.5"},
      {"退出", [this](XClient& x, unsigned long win, Proc&) {
         int w = 0, h = 0;
         x.size(win, w, h);
         ASSERT_EQ(xdotool(x_->display(), click_at(win, launcher_layout(w, h).buttons[1])), 0);
       }, 0, "sleep 1013.5", "sleep 1014.5"},
      {"terminate signal", [](XClient&, unsigned long, Proc& p) { ::kill(p.pid(), SIGTERM); }, -SIGTERM,
       "sleep 1015.5", "sleep 1016.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop app(x_->display());
    XClient x(x_->display());
    unsigned long win = x.wait_window(TITLE, 20s);
    ASSERT_NE(win, 0u);

    std::filesystem::path ws = app.home / "home/Documents/Orvantis";
    std::ofstream(ws / "long.sh") << c.job << " &\n" << c.run << "\n";
    std::ifstream cfg(app.home / "orvantis/config.json");
    std::string text((std::istreambuf_iterator<char>(cfg)), std::istreambuf_iterator<char>());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("\"bridge_token\": \"([^\"]+)\"")));
    int port = std::stoi(app.url.substr(app.url.rfind(':') + 1));
    std::string token = m[1];
    // The run's request waits for the run. Whatever survives the app is killed before
    // the request is waited for, on every way out of this case.
    struct Request {
      std::thread thread;
      std::vector<std::string> markers;
      ~Request() {
        for (const std::string& marker : markers)
          for (pid_t survivor : live(marker)) ::kill(survivor, SIGKILL);
        thread.join();
      }
    } request{std::thread([port, token] {
                try {
                  http(port, "POST", "/local/file/run", R"({"path": "long.sh"})",
                       {{"X-Local-Token", token}, {"Content-Type", "application/json"}});
                } catch (...) {
                }
              }),
              {c.job, c.run}};
    EXPECT_TRUE(eventually([&] { return !live(c.job).empty() && !live(c.run).empty(); }));

    c.act(x, win, *app.proc);
    EXPECT_EQ(app.proc->wait_exit(10s), std::optional<int>(c.want));
    for (const std::string& marker : {c.job, c.run})
      EXPECT_TRUE(eventually([&] { return live(marker).empty(); })) << marker << " outlived the app";
  }
}

// Programs a task left running in the background end with the window's "退出".
TEST_F(StatusWindow, QuitEndsTheProgramsLeftRunning) {
  TestControlPlane cp({"--account", "me@example.com:password1", "--token", "tok-123"});
  Json turn = Json::array();
  for (const char* marker : {"1017.5", "1018.5"})
    turn.push_back(Json{{"type", "tool_call"}, {"name", "start_process"}, {"call_id", marker},
                        {"arguments", Json{{"cmd", std::string("echo up; exec sleep ") + marker}}}});
  http(cp.port, "POST", "/_test/script", Json::array({turn, Json::array({Json{{"type", "text"}, {"text", "好"}}})}).dump());
  Desktop app(x_->display(), "\"server\": \"" + cp.url + "\", \"token\": \"tok-123\", \"email\": \"me@example.com\", \"approval_mode\": \"auto\"");
  XClient x(x_->display());
  unsigned long win = x.wait_window(TITLE, 20s);
  ASSERT_NE(win, 0u);
  std::ifstream cfg(app.home / "orvantis/config.json");
  std::string text((std::istreambuf_iterator<char>(cfg)), std::istreambuf_iterator<char>());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\"bridge_token\": \"([^\"]+)\"")));
  int port = std::stoi(app.url.substr(app.url.rfind(':') + 1));
  EventReader task(port, "/local/run", R"({"prompt": "开两个"})", {{"X-Local-Token", m[1].str()}, {"Content-Type", "application/json"}});
  task.rest();
  struct Survivors {
    ~Survivors() {
      for (const char* marker : {"sleep 1017.5", "sleep 1018.5"})
        for (pid_t survivor : live(marker)) ::kill(survivor, SIGKILL);
    }
  } survivors;
  ASSERT_FALSE(live("sleep 1017.5").empty());
  ASSERT_FALSE(live("sleep 1018.5").empty());

  int w = 0, h = 0;
  x.size(win, w, h);
  ASSERT_EQ(xdotool(x_->display(), click_at(win, launcher_layout(w, h).buttons[1])), 0);
  EXPECT_EQ(app.proc->wait_exit(10s), std::optional<int>(0));
  for (const char* marker : {"sleep 1017.5", "sleep 1018.5"})
    EXPECT_TRUE(eventually([&] { return live(marker).empty(); })) << marker << " outlived the app";
}

TEST(StatusWindowWithoutDisplay, RunsTheBridgeWindowless) {
  struct Case {
    const char* display;
    const char* reason;
  } cases[] = {
      {"", "没有图形界面：未设置 DISPLAY"},
      {":987", "无法连接图形界面 :987"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    Desktop app(c.display);
    std::string line = std::string("窗口不可用（") + c.reason + "），改为无窗口运行。";
    ASSERT_TRUE(app.proc->wait_output(line)) << app.proc->output();
    int port = std::stoi(app.url.substr(app.url.rfind(':') + 1));
    EXPECT_EQ(http(port, "GET", "/").status, 200);
    EXPECT_EQ(app.proc->stop(SIGTERM), 0);
  }
}

}  // namespace
}  // namespace orvantis::testing
