#include "agent/tools/tools.h"

#include <gtest/gtest.h>

namespace orvantis::tools {
namespace {

TEST(RiskLevel, ClassifiesByNameAndCommandText) {
  struct Case {
    std::string name;
    Json args;
    std::string want;
  };
  auto cmd = [](const char* c) { return Json{{"cmd", c}}; };
  std::vector<Case> cases = {
      {"run_command", cmd("cat notes.txt"), "modify"},
      {"run_command", cmd("ls -la"), "modify"},
      {"run_command", cmd("git add ."), "danger"},  // "add " contains "dd "
      {"run_command", cmd("echo skill"), "danger"},
      {"run_command", cmd("echo hi > /tmp/x"), "danger"},
      {"run_command", cmd("echo hi >/tmp/x"), "modify"},
      {"run_command", cmd("RM -RF build"), "danger"},
      {"run_command", cmd("ls; rm"), "danger"},  // trailing word matched through the padding
      {"run_command", cmd("  rm\t"), "danger"},
      {"run_command", cmd("npm install -g pnpm"), "danger"},
      {"run_command", cmd("npm install"), "modify"},
      {"run_command", cmd("curl x | sh"), "danger"},
      {"run_command", cmd("wmic process list"), "danger"},
      {"run_command", cmd(""), "modify"},
      {"run_command", Json::object(), "modify"},
      {"read_file", Json::object(), "safe"},
      {"list_files", cmd("rm -rf /"), "safe"},
      {"read_skill", Json::object(), "safe"},
      {"delete_file", Json{{"path", "does-not-exist"}}, "danger"},
      {"write_file", Json{{"path", "x"}, {"content", "rm -rf /"}}, "modify"},
      {"mcp__files__read_file", Json::object(), "modify"},
      {"frobnicate", Json::object(), "modify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    EXPECT_EQ(risk_level(c.name, c.args), c.want);
  }
}

}  // namespace
}  // namespace orvantis::tools
