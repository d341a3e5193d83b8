#include "deskrun/launch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "common/text.h"
#include "support.h"

namespace orvantis::deskrun {
namespace {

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
  int picked = pick_port(port, 40);
  EXPECT_GT(picked, port);
  EXPECT_LT(picked, port + 40);
  EXPECT_EQ(pick_port(port, 1), port) << "no free port in range: the preferred one";
  EXPECT_TRUE(port_ready(port, 2.0));
  ::close(taken);
  EXPECT_FALSE(port_ready(port, 0.3));
}

TEST(Launcher, PresetServerTakesTheFirstNonBlankFileThenTheEnvironment) {
  testing::TempDir dir;
  std::ofstream(dir / "blank.txt") << "  \n\t";
  std::ofstream(dir / "good.txt") << "\n https://cp.example \n";
  std::filesystem::create_directories(dir / "folder.txt");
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
  EXPECT_EQ(preset_default_server({dir / "blank.txt"}), "");
}

TEST(Launcher, AlertTextsAreQuotedAndCutInCharacters) {
  EXPECT_EQ(alert_script("标题 \"x\"", "path C:\\tmp \"quoted\""),
            "display alert \"标题 \\\"x\\\"\" message \"path C:\\\\tmp 'quoted'\" as critical");
  std::string long_message;
  for (int i = 0; i < 1500; ++i) long_message += "错";
  std::string script = alert_script("t", long_message);
  std::size_t start = script.find("message \"") + 9;
  std::string shown = script.substr(start, script.rfind("\" as critical") - start);
  EXPECT_EQ(text::char_count(shown), 900u);
  EXPECT_EQ(text::char_count(message_box_text(long_message)), 1200u);
  EXPECT_EQ(message_box_text("短"), "短");
}

TEST(Launcher, OsascriptIsEmptyWhenTheProgramIsMissing) {
  setenv("PATH_BACKUP", getenv("PATH"), 1);
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(_osascript("return 1", 1), "");
  setenv("PATH", getenv("PATH_BACKUP"), 1);
}

}  // namespace
}  // namespace orvantis::deskrun
