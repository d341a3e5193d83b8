/*
 * Checks which browser is chosen for the program's window without starting one. FakeComputer turns
 * plain sets and maps into the callbacks of an OpenerSystem, and the code under test asks those
 * callbacks about files, the search path and the environment. Attempts to start a program and
 * openings of the default browser come back as recorded lists. The tests compare these lists, so
 * both the choice and the order of attempts are checked.
 */
#include "agent/bridge/window.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace orvantis::bridge {
namespace {

// A computer described by the test: its files and folders, search path, environment,
// and the programs that fail to start. Starts and default-browser openings are recorded.
struct FakeComputer {
  Platform platform = Platform::OTHER;
  std::set<std::string> files, folders, failing;
  std::map<std::string, std::string> path, env;
  std::vector<std::vector<std::string>> started;
  std::vector<std::string> defaults;
  std::vector<std::string> looked_at;

  // The callbacks hold a pointer to this object, so it must outlive the returned system and stay
  // in place. A copy of the computer would not receive the records.
  OpenerSystem system() {
    OpenerSystem sys;
    sys.platform = platform;
    sys.is_file = [this](const std::string& p) {
      // File checks are recorded and folder checks through exists are not, so this list shows the
      // paths that were tried as programs.
      looked_at.push_back(p);
      return files.count(p) > 0;
    };
    sys.exists = [this](const std::string& p) { return files.count(p) > 0 || folders.count(p) > 0; };
    // The count is asked first because indexing a map with a missing key would add an empty entry.
    sys.which = [this](const std::string& n) { return path.count(n) ? path[n] : ""; };
    // A variable set to an empty text is passed on as present, which differs from one that is
    // absent.
    sys.env = [this](const std::string& n) { return env.count(n) ? std::optional<std::string>(env[n]) : std::nullopt; };
    sys.start = [this](const std::vector<std::string>& argv) {
      // The attempt is recorded before its result is known, so a start that fails appears in the
      // list as well.
      started.push_back(argv);
      return failing.count(argv[0]) == 0;
    };
    sys.open_default = [this](const std::string& url) { defaults.push_back(url); };
    return sys;
  }
};

const std::string URL = "http://127.0.0.1:8765/";
const std::string EDGE_X86 = "D:\\x86\\Microsoft\\Edge\\Application\\msedge.exe";
const std::string CHROME_LOCAL = "C:\\Users\\u\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe";

TEST(WindowsChromium, ListsRootsInOrderThenTheSearchPath) {
  FakeComputer pc;
  // The first root ends in a backslash and must still give the same path as EDGE_X86, with a
  // single separator. PROGRAMFILES is not set, yet C:\Program Files is searched.
  pc.env = {{"PROGRAMFILES(X86)", "D:\\x86\\"}, {"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}};
  pc.files = {EDGE_X86, CHROME_LOCAL, "C:\\Program Files\\Chromium\\Application\\chrome.exe"};
  pc.path = {{"chrome", "C:\\bin\\chrome.exe"}, {"brave", "C:\\bin\\brave.exe"}};
  // The root counts before the browser: Chromium in the first root precedes Edge in the second.
  // Finds from the search path follow the ones from the roots.
  EXPECT_EQ(_windows_chromium(pc.system()),
            (std::vector<std::string>{"C:\\Program Files\\Chromium\\Application\\chrome.exe", EDGE_X86, CHROME_LOCAL,
                                      "C:\\bin\\chrome.exe", "C:\\bin\\brave.exe"}));

  // An empty root is skipped, not taken as the current folder.
  FakeComputer bare;
  bare.env = {{"PROGRAMFILES", ""}};
  EXPECT_TRUE(_windows_chromium(bare.system()).empty());
  // Searching backwards from position 0 can match at the start and nowhere else, so this tests for
  // a prefix. Just the default x86 root is left, because the first root is empty and LOCALAPPDATA
  // is absent.
  for (const std::string& p : bare.looked_at) EXPECT_EQ(p.rfind("C:\\Program Files (x86)\\", 0), 0u) << p;
}

TEST(OpenWindow, PicksTheBrowserEachPlatformPrefers) {
  using Argv = std::vector<std::string>;
  struct Case {
    const char* name;
    FakeComputer pc;
    std::vector<Argv> want_started;
    bool want_default;
  };
  auto pc = [](Platform p, std::set<std::string> files, std::set<std::string> folders,
               std::map<std::string, std::string> path, std::set<std::string> failing) {
    FakeComputer c;
    c.platform = p;
    c.env = {{"PROGRAMFILES(X86)", "D:\\x86"}, {"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}};
    c.files = files;
    c.folders = folders;
    c.path = path;
    c.failing = failing;
    return c;
  };
  // On Windows a failed start moves on to the next browser, so Edge and then Chrome are recorded
  // and the default browser is not needed. On macOS the program started is "open", and its failure
  // leads to the default browser without trying Chromium. The Termux opener gets the plain address
  // without window options, and is used even though Edge is installed.
  Case cases[] = {
      {"windows: the first that starts, in app mode",
       pc(Platform::WINDOWS, {EDGE_X86, CHROME_LOCAL}, {}, {}, {EDGE_X86}),
       {{EDGE_X86, "--app=" + URL, "--window-size=1200,820"}, {CHROME_LOCAL, "--app=" + URL, "--window-size=1200,820"}},
       false},
      {"windows without a chromium browser", pc(Platform::WINDOWS, {}, {}, {}, {}), {}, true},
      {"macos: Google Chrome before Microsoft Edge",
       pc(Platform::MAC, {}, {"/Applications/Microsoft Edge.app", "/Applications/Google Chrome.app"}, {}, {}),
       {{"open", "-na", "Google Chrome", "--args", "--app=" + URL, "--window-size=1120,780"}},
       false},
      {"macos: a failing start goes straight to the default browser",
       pc(Platform::MAC, {}, {"/Applications/Microsoft Edge.app", "/Applications/Chromium.app"}, {}, {"open"}),
       {{"open", "-na", "Microsoft Edge", "--args", "--app=" + URL, "--window-size=1120,780"}},
       true},
      {"linux: the default browser", pc(Platform::OTHER, {}, {}, {}, {}), {}, true},
      {"termux opener wins on every platform",
       pc(Platform::WINDOWS, {EDGE_X86}, {}, {{"termux-open-url", "/data/bin/termux-open-url"}}, {}),
       {{"/data/bin/termux-open-url", URL}},
       false},
      {"termux opener that cannot start",
       pc(Platform::OTHER, {}, {}, {{"termux-open-url", "/data/bin/termux-open-url"}}, {"/data/bin/termux-open-url"}),
       {{"/data/bin/termux-open-url", URL}},
       true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The system is made here, after the computer has reached its final place in the array, so the
    // records land in the object that is compared below.
    _open_window(URL, c.pc.system());
    EXPECT_EQ(c.pc.started, c.want_started);
    EXPECT_EQ(c.pc.defaults, c.want_default ? std::vector<std::string>{URL} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace orvantis::bridge
