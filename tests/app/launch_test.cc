/*
 * Checks the launcher at two levels. The first tests call its functions directly, for port choice,
 * the preset server and alert texts. The later ones run the built program as a child process and
 * judge it from outside, by its log, its HTTP replies, the libraries in its memory map and its
 * exit status. Where a test prepares the program's home itself, it writes a config with a free
 * port first, since the child reads its surroundings at start. Tests that change this process's
 * own environment do so before the call under test, because the functions read it then.
 */
#include "deskrun/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "common/fs.h"
#include "common/text.h"
#include "support.h"

namespace orvantis::deskrun {
namespace {

// Gives back a listening loopback socket that the caller must close, or -1 when the port can't be
// bound or listened on.
int listen_on(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 4) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

TEST(Launcher, PickPortSkipsATakenPortAndProbeSeesListeners) {
  int port = testing::free_port();
  int taken = listen_on(port);
  ASSERT_GE(taken, 0);
  // With a preferred port of 5000, for example, the pick must lie between 5001 and 5039, since
  // 5000 itself is held by the listener.
  int picked = pick_port(port, 40);
  EXPECT_GT(picked, port);
  EXPECT_LT(picked, port + 40);
  EXPECT_EQ(pick_port(port, 1), port) << "no free port in range: the preferred one";
  // Nothing accepts on this socket: the kernel completes the connection from the backlog, and that
  // has to be enough for the probe.
  EXPECT_TRUE(port_ready(port, 2.0));
  ::close(taken);
  EXPECT_FALSE(port_ready(port, 0.3));
}

TEST(Launcher, PresetServerTakesTheFirstNonBlankFileThenTheEnvironment) {
  testing::TempDir dir;
  std::ofstream(dir / "blank.txt") << "  \n\t";
  std::ofstream(dir / "good.txt") << "\n https://cp.example \n";
  // A directory under a file's name: the path exists but yields no text, so the search has to go
  // on past it.
  std::filesystem::create_directories(dir / "folder.txt");
  // The padding shows that the variable's value is trimmed just like a file's content.
  setenv("ORVANTIS_DEFAULT_SERVER", "  https://env.example ", 1);
  struct Case {
    const char* name;
    std::vector<std::filesystem::path> files;
    std::string want;
  } cases[] = {
      {"first non-blank file", {dir / "missing.txt", dir / "blank.txt", dir / "good.txt"}, "https://cp.example"},
      {"blank and folder fall back to env", {dir / "blank.txt", dir / "folder.txt"}, "https://env.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preset_default_server(c.files), c.want);
  }
  unsetenv("ORVANTIS_DEFAULT_SERVER");
  // With the variable gone as well, no source is left and the result is an empty string.
  EXPECT_EQ(preset_default_server({dir / "blank.txt"}), "");
}

TEST(Launcher, AlertTextsAreQuotedAndCutInCharacters) {
  // Title and message are treated differently: a double quote is escaped in the title but becomes
  // a single quote in the message, where backslashes are doubled.
  EXPECT_EQ(alert_script("标题 \"x\"", "path C:\\tmp \"quoted\""),
            "display alert \"标题 \\\"x\\\"\" message \"path C:\\\\tmp 'quoted'\" as critical");
  std::string long_message;
  // Each of these characters takes three bytes in UTF-8, so a cut at 900 bytes would leave just
  // 300 of them and fail the count below.
  for (int i = 0; i < 1500; ++i) long_message += "错";
  std::string script = alert_script("t", long_message);
  // 9 is the length of the searched text, so start points at the first character of the message
  // itself.
  std::size_t start = script.find("message \"") + 9;
  std::string shown = script.substr(start, script.rfind("\" as critical") - start);
  EXPECT_EQ(text::char_count(shown), 900u);
  EXPECT_EQ(text::char_count(message_box_text(long_message)), 1200u);
  EXPECT_EQ(message_box_text("短"), "短");
}

TEST(Launcher, OsascriptIsEmptyWhenTheProgramIsMissing) {
  // The value is kept in a second variable because the pointer from getenv may no longer be valid
  // once PATH is overwritten.
  setenv("PATH_BACKUP", getenv("PATH"), 1);
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(_osascript("return 1", 1), "");
  setenv("PATH", getenv("PATH_BACKUP"), 1);
}

// Counts matches that don't overlap, as the search resumes behind each one: "aa" is found twice in
// "aaaa". The part must not be empty, or the search would never advance.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A desktop launcher may start the program with its standard descriptors closed; the log
// file must then still get every printed line exactly once.
TEST(Launcher, ClosedStandardStreamsLeaveOneCopyOfEachLogLine) {
  struct Case {
    const char* name;
    std::vector<int> closed;
  } cases[] = {{"output and error closed", {1, 2}}, {"all three closed", {0, 1, 2}}, {"error closed", {2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    std::filesystem::create_directories(root / "home");
    std::filesystem::create_directories(root / "orvantis");
    std::ofstream(root / "orvantis/config.json") << "{\"bridge_port\": " << testing::free_port() << "}";
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string_view v = *e;
      // Settings of whoever runs the tests must not reach the child; HOME and the program's own
      // variables are set afresh below.
      if (!v.starts_with("HOME=") && !v.starts_with("ORVANTIS_")) vars.emplace_back(v);
    }
    vars.push_back("HOME=" + (root / "home").string());
    vars.push_back("ORVANTIS_HOME=" + (root / "orvantis").string());
    vars.push_back("ORVANTIS_HEADLESS=1");
    std::vector<char*> envp;
    // The pointers lead into the strings of vars, so vars must be complete by now: a later
    // push_back could move them.
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = testing::bin_dir() + "/orvantis";
    char* argv[] = {program.data(), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd : {0, 1, 2}) {
      bool close_it = std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end();
      // A closed number is the next one handed out: with 1 and 2 closed, the first file the child
      // opens becomes its standard output. The remaining streams go to /dev/null.
      if (close_it) posix_spawn_file_actions_addclose(&fa, fd);
      else posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // A child inherits the signal mask. If SIGTERM were blocked, the kill below would stay pending
    // and waitpid would hang.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &fa, &attr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);

    std::filesystem::path log = root / "home/.local/state/Orvantis/logs/assistant.log";
    // On a time-out the loop simply ends, and the counts below then fail and print what the log
    // held.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string content;
    while (std::chrono::steady_clock::now() < deadline) {
      content = fs::read_file(log).value_or("");
      if (content.find("服务运行中") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Read again after the process has ended, so that a second copy written late is counted too.
    content = fs::read_file(log).value_or("");
    EXPECT_EQ(occurrences(content, "正在启动 Orvantis 助手…"), 1u) << content;
    EXPECT_EQ(occurrences(content, "[无头模式] 服务运行中，按 Ctrl+C 退出。"), 1u) << content;
    // A process killed by the signal fails here: SIGTERM must lead to an ordinary exit with code
    // 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Matches any part of the map's text, so "libssl" fits whatever version is loaded, while a full
// path demands that very copy. An unreadable map counts as not loaded.
bool mapped(pid_t pid, const std::string& library) {
  std::string maps = fs::read_file("/proc/" + std::to_string(pid) + "/maps").value_or("");
  return maps.find(library) != std::string::npos;
}

// The address is pasted in without escaping, so it must hold no quotes or backslashes.
std::string setup_body(const std::string& server) {
  return "{\"server\": \"" + server + "\", \"email\": \"user@example.com\", \"password\": \"secret-pw\"}";
}

// The window toolkit with X11, the HTTP stack, the archive packer and the checkpoints'
// engine (libgit2) are modules opened on first use: a windowless start maps none of
// them, and the first request to the control plane maps the HTTP stack only, which then
// works as before.
TEST(Launcher, WindowlessStartLoadsNoModuleUntilNeeded) {
  testing::TestControlPlane cp;
  testing::App app;
  pid_t pid = app.proc->pid();
  // This has to run before the first request, which brings in the HTTP stack.
  for (const char* lib : {"libfltk", "libX11", "orvantis-window", "libcurl", "libssl", "orvantis-http", "libzip",
                          "libcrypto", "orvantis-zip", "libgit2", "orvantis-checkpoints"})
    EXPECT_FALSE(mapped(pid, lib)) << lib << " is loaded at start";

  auto r = app.post("/local/setup", setup_body(cp.url));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true,\"credits\":100}");
  for (const char* lib : {"libcurl", "libssl", "orvantis-http"}) EXPECT_TRUE(mapped(pid, lib)) << lib;
  // libcrypto is left out here, because libssl depends on it and has brought it in by now.
  for (const char* lib : {"libfltk", "libX11", "orvantis-window", "libzip", "orvantis-zip"})
    EXPECT_FALSE(mapped(pid, lib)) << lib;
}

// The modules are looked for beside the program (the build tree) and in ../lib/orvantis
// (an installed tree). A program copied where neither holds them still serves its page:
// a request to the control plane and the workspace archive fail with a message the
// user can act on, and the window gives way to a windowless run, saying why.
TEST(Launcher, ModulesAreFoundBesideOrBelowTheProgramAndTheirAbsenceIsExplained) {
  namespace stdfs = std::filesystem;
  testing::TestControlPlane cp;
  const stdfs::path bin = testing::bin_dir();
  struct Case {
    const char* name;
    const char* module_dir;   // relative to the tree; nullptr: no modules
  } cases[] = {{"beside the program", "bin"}, {"installed", "lib/orvantis"}, {"missing", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tree;
    stdfs::create_directories(tree / "bin");
    // A copy in a fresh tree has no modules beside it except those placed there below.
    stdfs::copy_file(bin / "orvantis", tree / "bin/orvantis");
    if (c.module_dir) {
      stdfs::create_directories(tree / c.module_dir);
      for (const char* m : {"orvantis-http.so", "orvantis-window.so", "orvantis-zip.so"})
        stdfs::copy_file(bin / m, tree / c.module_dir / m);
    }
    testing::AppOptions opts;
    opts.program = tree / "bin/orvantis";
    testing::App app(opts);
    auto r = app.post("/local/setup", setup_body(cp.url));
    // The archive needs an entry: an empty zip file starts with other bytes than the signature
    // checked below.
    std::ofstream(app.user_home() / "Documents/Orvantis/notes.txt") << "packed when the packer is there\n";
    auto zip = app.get("/local/files/zip");
    if (c.module_dir) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(zip.status, 200) << zip.body;
      EXPECT_TRUE(zip.body.starts_with("PK\x03\x04")) << zip.body;
      // The full path proves that the module came from this tree and not from the build directory.
      for (const char* m : {"orvantis-http.so", "orvantis-zip.so"})
        EXPECT_TRUE(mapped(app.proc->pid(), (tree / c.module_dir / m).string())) << m;
      continue;
    }
    EXPECT_NE(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("助手自带的网络组件缺失或无法载入，请重新安装助手"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("orvantis-http.so"), std::string::npos) << r.body;
    EXPECT_NE(zip.status, 200) << zip.body;
    EXPECT_NE(zip.body.find("助手自带的打包组件缺失或无法载入，请重新安装助手"), std::string::npos) << zip.body;

    // A display that would be tried if the window's module were there: the program
    // says the module is missing instead, and keeps serving.
    stdfs::create_directories(tree / "home");
    stdfs::create_directories(tree / "orvantis");
    std::ofstream(tree / "orvantis/config.json") << "{\"bridge_port\": " << testing::free_port() << "}";
    // The first instance is still running, so this one gets its own home and port.
    testing::Proc windowed({opts.program.string()},
                           {{"HOME", (tree / "home").string()},
                            {"ORVANTIS_HOME", (tree / "orvantis").string()},
                            {"SHELL", "/bin/sh"},
                            {"DISPLAY", ":987"},
                            {"ORVANTIS_HEADLESS", "0"},
                            {"ORVANTIS_NO_BROWSER", "1"}},
                           tree / "windowed.out");
    EXPECT_TRUE(windowed.wait_output("窗口不可用（窗口组件无法载入：orvantis-window.so")) << windowed.output();
    EXPECT_TRUE(windowed.wait_output("改为无窗口运行。")) << windowed.output();
    EXPECT_EQ(windowed.stop(SIGTERM), 0);
  }
}

}  // namespace
}  // namespace orvantis::deskrun
