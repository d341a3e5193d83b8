#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "agent/runtime/runtime.h"
#include "agent/config/config.h"
#include "common/fs.h"
#include "support.h"

namespace orvantis::runtime {
namespace {

TEST(DescribeTool, LabelsFollowTheFirstMatchingRule) {
  std::string long_cmd(200, 'x');
  struct Case {
    const char* name;
    std::string tool;
    Json args;
    std::string want;
  } cases[] = {
      {"command cut to 160", "run_command", Json{{"cmd", long_cmd}}, "$ " + std::string(160, 'x')},
      {"command absent", "run_command", Json::object(), "$ "},
      {"write counts characters", "write_file", Json{{"path", "a.txt"}, {"content", "你好"}}, "写入 a.txt（2 字符）"},
      {"write without path", "write_file", Json{{"content", "x"}}, "写入 （1 字符）"},
      {"edit counts the lines its texts differ in", "edit_file",
       Json{{"path", "a.py"}, {"old_text", "a\nb\nc"}, {"new_text", "a\nB\nb2\nc"}}, "修改 a.py（−1 +2 行）"},
      {"edit within one line", "edit_file", Json{{"path", "a.py"}, {"old_text", "x = 1"}, {"new_text", "x = 2"}},
       "修改 a.py（−1 +1 行）"},
      {"read falls back to name", "read_file", Json{{"path", ""}, {"name", "x"}}, "read_file x"},
      {"list without arguments", "list_files", Json::object(), "list_files "},
      {"mcp with tool", "mcp__fs__read", Json{{"path", "/tmp"}}, R"(MCP fs.read {"path": "/tmp"})"},
      {"mcp without tool", "mcp__fs", Json::object(), "MCP fs. {}"},
      {"mcp tool holding __", "mcp__fs__read__more", Json::object(), "MCP fs.read {}"},
      {"other tool", "something", Json::object(), "something {}"},
      {"json cut to 120 characters", "other", Json{{"k", std::string(200, 'y')}},
       "other " + std::string(R"({"k": ")") + std::string(113, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_tool(c.tool, c.args), c.want);
  }
  // The change worked out against the file counts every place a replace_all touches.
  EXPECT_EQ(describe_tool("edit_file", Json{{"path", "a.py"}}, Json{{"added", 3}, {"removed", 3}}),
            "修改 a.py（−3 +3 行）");
}

TEST(Session, NewIdsAreRandomVersionFourPrefixesAndFilesRoundTrip) {
  testing::TempDir home;
  setenv("ORVANTIS_HOME", home.path().c_str(), 1);
  Session a, b;
  EXPECT_EQ(a.id.size(), 16u);
  EXPECT_EQ(a.id[12], '4');
  EXPECT_NE(a.id, b.id);

  a.items.push_back(Json{{"role", "user"}, {"content", "你好"}});
  a.items.push_back(Json{{"type", "function_call_output"}, {"call_id", nullptr}, {"output", "ok"}});
  a.save();
  EXPECT_EQ(fs::read_file(a.path()).value(),
            "{\"id\": \"" + a.id +
                R"(", "items": [{"role": "user", "content": "你好"}, {"type": "function_call_output", "call_id": null, "output": "ok"}]})");
  Session back = Session::load(a.id);
  EXPECT_EQ(back.id, a.id);
  EXPECT_EQ(back.items, a.items);
  try {
    Session::load("nothere");
    FAIL();
  } catch (const RuntimeError_& e) {
    EXPECT_STREQ(e.what(), "找不到会话：nothere");
  }
  for (const std::string& bad : {std::string("{oops"), "{\"items\": " + std::string(150000, '[') + std::string(150000, ']') + "}"}) {
    SCOPED_TRACE(bad.substr(0, 20));
    std::ofstream(config::sessions_dir() / "broken.json") << bad;
    try {
      Session::load("broken");
      FAIL();
    } catch (const RuntimeError_& e) {
      EXPECT_STREQ(e.what(), "会话文件已损坏：broken");
    }
  }
  unsetenv("ORVANTIS_HOME");
}

Json fc(const char* id) { return Json{{"type", "function_call"}, {"call_id", id}, {"name", "run_command"}}; }
Json out(const char* id, const char* text) {
  return Json{{"type", "function_call_output"}, {"call_id", id}, {"output", text}};
}
Json user(const char* text) { return Json{{"role", "user"}, {"content", text}}; }

TEST(Session, EveryOpenCallIsAnsweredRightAfterItsTurnAndOnLoad) {
  struct Case {
    const char* name;
    Json items;
    Json want;
  } cases[] = {
      {"stopped after the first of two calls", Json::array({user("a"), fc("c1"), fc("c2"), out("c1", "ok")}),
       Json::array({user("a"), fc("c1"), fc("c2"), out("c1", "ok"), out("c2", "没跑")})},
      {"open calls of an earlier turn go before the later user item",
       Json::array({user("a"), fc("c1"), fc("c2"), user("b")}),
       Json::array({user("a"), fc("c1"), fc("c2"), out("c1", "没跑"), out("c2", "没跑"), user("b")})},
      {"answered calls, calls without an id and repeated ids stay as they are",
       Json::array({fc("c1"), out("c1", "ok"), Json{{"type", "function_call"}}, fc("c1")}),
       Json::array({fc("c1"), out("c1", "ok"), Json{{"type", "function_call"}}, fc("c1")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s("", c.items);
    s.answer_open_calls("没跑");
    EXPECT_EQ(s.items, c.want);
  }

  testing::TempDir home;
  setenv("ORVANTIS_HOME", home.path().c_str(), 1);
  Session saved("", Json::array({user("a"), fc("c1")}));
  saved.save();
  EXPECT_EQ(Session::load(saved.id).items, Json::array({user("a"), fc("c1"), out("c1", NOT_RUN_INTERRUPTED)}));
  unsetenv("ORVANTIS_HOME");
}

}  // namespace
}  // namespace orvantis::runtime
