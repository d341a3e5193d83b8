/*
 * Exercises the configuration store through real files in a temporary home folder. The fixture
 * points ORVANTIS_HOME there and clears the two override variables, then each test writes raw text
 * or calls update and save_mcp, and checks both the record that load or load_mcp returns and the
 * text left on disk. Comparing the two matters because environment overrides and defaults can make
 * them differ. The sandbox test at the end touches no files: it reads settings straight from
 * parsed records.
 */
#include "agent/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/fs.h"
#include "platform/platform.h"
#include "support.h"

namespace orvantis::config {
namespace {

class ConfigStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "home" folder is named but not created, so a test begins without it and the first write
    // has to make it. That is what lets the folder's own mode be checked.
    testing::set_env("ORVANTIS_HOME", fs::utf8(tmp.path() / "home").c_str());
    // A server or token set in the shell that runs the tests would otherwise win over the file and
    // change the results.
    testing::set_env("ORVANTIS_SERVER", nullptr);
    testing::set_env("ORVANTIS_TOKEN", nullptr);
  }
  void TearDown() override {
    // Environment variables belong to the whole process, so they would carry over into the next
    // test if left set.
    testing::set_env("ORVANTIS_HOME", nullptr);
    testing::set_env("ORVANTIS_SERVER", nullptr);
    testing::set_env("ORVANTIS_TOKEN", nullptr);
  }
  void write_config(const std::string& text) {
    // An output stream does not create missing folders, so the home must exist first. The unnamed
    // stream below closes at the end of its statement, which puts the text on disk before the next
    // call reads it.
    std::filesystem::create_directories(home_dir());
    std::ofstream(config_file()) << text;
  }
  // A file that cannot be read gives a visible word, so a failed comparison shows what happened.
  std::string file_text() { return fs::read_file(config_file()).value_or("<missing>"); }
  // As a fixture member it is built before SetUp and destroyed after TearDown, so the folder
  // exists while the variable names it.
  testing::TempDir tmp;
};

TEST_F(ConfigStore, FreshHomeGivesTheEightDefaultsAndFirstWriteIsPrivate) {
  Json record = load();
  // The comparison is on text, so the order of the members is checked along with their values.
  EXPECT_EQ(dump_line(record),
            R"({"server": "", "email": "", "token": "", "model": "", "permissions": "restricted", )"
            R"("max_turns": 40, "command_timeout": 300, "bridge_port": 8765})");

  // One changed member makes the defaults be written too, with the new key placed after them.
  update(Json{{"bridge_token", "abc"}});
  EXPECT_EQ(file_text(),
            "{\n  \"server\": \"\",\n  \"email\": \"\",\n  \"token\": \"\",\n  \"model\": \"\",\n"
            "  \"permissions\": \"restricted\",\n  \"max_turns\": 40,\n  \"command_timeout\": 300,\n"
            "  \"bridge_port\": 8765,\n  \"bridge_token\": \"abc\"\n}");
  if (!platform::IS_WINDOWS) {  // Windows has no owner-only mode bits
    // The word struct is needed because stat is also the name of the function called below.
    struct stat st {};
    ASSERT_EQ(stat(fs::utf8(config_file()).c_str(), &st), 0);
    // The mask drops the file type bits: a regular file with mode 0100600 leaves 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(fs::utf8(home_dir()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // No temporary file is left beside it (the lock file of the writes stays).
  int entries = 0;
  // The condition counts as 1 or 0, so the sum is the number of regular files other than the lock.
  for (auto& e : std::filesystem::directory_iterator(home_dir()))
    entries += e.is_regular_file() && e.path().filename() != "config.lock";
  EXPECT_EQ(entries, 1);
}

// Two programs on one home (the app and a command-line run) change different members
// at the same moments; the lock around each read-change-write keeps every change.
// Threads stand in for the programs: the lock is one per opening of the lock file.
TEST_F(ConfigStore, UpdatesAtTheSameTimeLoseNoChange) {
  // Four writers make 25 updates each under keys of their own, k0_0 to k3_24, so 100 members must
  // be present afterwards. If one writer read the file before another's change and wrote after it,
  // that change would be missing.
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([w] {
      for (int i = 0; i < 25; ++i) update(Json{{"k" + std::to_string(w) + "_" + std::to_string(i), i}});
    });
  // The record is complete once the writers have ended. Destroying a thread that was not joined
  // would also end the process.
  for (auto& t : writers) t.join();
  Json record = load();
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 25; ++i) EXPECT_TRUE(record.contains("k" + std::to_string(w) + "_" + std::to_string(i)));
}

TEST_F(ConfigStore, EnvironmentOverridesWinOverTheFileButEmptyOnesAreIgnored) {
  write_config(R"({"server": "https://file.example", "token": "file-token"})");
  // An empty variable counts as not set, so the server from the file stays, while the token below
  // is replaced.
  testing::set_env("ORVANTIS_SERVER", "");
  testing::set_env("ORVANTIS_TOKEN", "env-token");
  Json r = load();
  EXPECT_EQ(r["server"], "https://file.example");
  EXPECT_EQ(r["token"], "env-token");

  // An update of another key writes the override's value into the file.
  update(Json{{"email", "a@b.c"}});
  EXPECT_EQ(parse_json(file_text()).value()["token"], "env-token");

  // Emptying the token writes "", yet the next load again gives the variable's value.
  update(Json{{"token", ""}});
  EXPECT_EQ(parse_json(file_text()).value()["token"], "");
  // The file now holds an empty token, but the variable is still set and is applied again on each
  // load.
  EXPECT_EQ(load()["token"], "env-token");
}

TEST_F(ConfigStore, UnreadableContentReadsAsDefaultsAndTheNextUpdateRepairsIt) {
  // The contents cover text that does not parse, JSON that is not an object, and an empty file.
  // The last one has balanced brackets, so its depth alone is the difficulty: a parser that
  // recurses per level could run out of stack.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {{"not json", "{server: oops"},
               {"array", "[1, 2]"},
               {"string", "\"x\""},
               {"empty", ""},
               {"nested 150000 deep", "{\"x\": " + std::string(150000, '[') + std::string(150000, ']') + "}"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening the stream truncates the file, so nothing that the previous case's update wrote
    // remains.
    write_config(c.content);
    EXPECT_EQ(load()["permissions"], "restricted");
    update(Json{{"approval_mode", "smart"}});
    auto parsed = parse_json(file_text());
    // This must stop the test on failure, because the lines below dereference the parsed value.
    ASSERT_TRUE(parsed && parsed->is_object());
    EXPECT_EQ((*parsed)["approval_mode"], "smart");
    EXPECT_EQ((*parsed)["max_turns"], 40);
  }
}

TEST_F(ConfigStore, HandWrittenMembersAndNonAsciiSurviveUpdates) {
  write_config(R"({"max_turns": "50", "command_timeout": 12.9, "site_name_hint": "我的助手", "extra": {"k": [1]}})");
  update(Json{{"email", "用户@例子.中国"}});
  update(Json{{"approval_mode", "auto"}});
  std::string text = file_text();
  EXPECT_NE(text.find("\"site_name_hint\": \"我的助手\""), std::string::npos);
  EXPECT_NE(text.find("\"email\": \"用户@例子.中国\""), std::string::npos);
  EXPECT_NE(text.find("\"max_turns\": \"50\""), std::string::npos) << "the file keeps the text type";
  Json r = load();
  EXPECT_EQ(r["extra"]["k"][0], 1);
  // The number is converted on reading, not in the file: the text "50" gives 50 and 12.9 drops its
  // fraction to give 12. Text that is no number, or an absent member, gives the default passed in.
  EXPECT_EQ(whole(r, "max_turns", 40), 50);
  EXPECT_EQ(whole(r, "command_timeout", 300), 12);
  EXPECT_EQ(whole(Json{{"bridge_port", "eighty"}}, "bridge_port", 8765), 8765);
  EXPECT_EQ(whole(Json::object(), "bridge_port", 8765), 8765);
}

TEST_F(ConfigStore, McpFileKeepsOtherMembersAndAlwaysHasServers) {
  EXPECT_EQ(dump_line(load_mcp()), R"({"servers": {}})");
  std::filesystem::create_directories(home_dir());
  std::ofstream(mcp_file()) << R"({"note": "keep me"})";
  Json doc = load_mcp();
  // The missing member is added in the returned record, after the ones the file already had.
  EXPECT_EQ(dump_line(doc), R"({"note": "keep me", "servers": {}})");
  doc["servers"]["fs"] = Json{{"command", "npx"}, {"args", Json::array()}};
  save_mcp(doc);
  EXPECT_EQ(dump_line(load_mcp()), R"({"note": "keep me", "servers": {"fs": {"command": "npx", "args": []}}})");
  // This is valid JSON but not an object, so it is replaced by the default, and the note from
  // before is gone with the old text.
  std::ofstream(mcp_file()) << "[]";
  EXPECT_EQ(dump_line(load_mcp()), R"({"servers": {}})");
  std::ofstream(mcp_file()) << R"({"servers": {"deep": )" << std::string(150000, '{') << std::string(150000, '}') << "}}";
  EXPECT_EQ(dump_line(load_mcp()), R"({"servers": {}})");
}

TEST_F(ConfigStore, LinkedFilesAreWrittenThroughAndStayLinks) {
  if (platform::IS_WINDOWS) GTEST_SKIP() << "symbolic links need special rights on Windows";
  std::filesystem::create_directories(home_dir());
  std::filesystem::create_directories(tmp.path() / "synced/deeper");
  std::ofstream(tmp.path() / "synced/config.json") << R"({"site_name_hint": "团队版"})";
  // config.json → synced/config.json (absolute); mcp.json → a relative link to a link to
  // a file that does not exist yet.
  std::filesystem::create_symlink(tmp.path() / "synced/config.json", config_file());
  // A relative link is resolved from the folder that holds it, so this one means
  // synced/deeper/mcp.json. The next starts in the home folder and must climb out of it first.
  std::filesystem::create_symlink("deeper/mcp.json", tmp.path() / "synced/mcp-link.json");
  std::filesystem::create_symlink("../synced/mcp-link.json", mcp_file());

  update(Json{{"approval_mode", "smart"}});
  save_mcp(Json{{"servers", {{"fs", {{"command", "npx"}}}}}});

  for (const auto& link : {config_file(), mcp_file()}) {
    SCOPED_TRACE(link.string());
    // The check looks at the link itself. Renaming a finished file over the link's path would
    // leave a regular file here and the target unchanged.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
  }
  // If the target cannot be read, the text null still parses, so the failure appears in the checks
  // below.
  Json target = Json::parse(fs::read_file(tmp.path() / "synced/config.json").value_or("null"));
  EXPECT_EQ(target["approval_mode"], "smart");
  EXPECT_EQ(target["site_name_hint"], "团队版");
  EXPECT_EQ(load()["approval_mode"], "smart");
  EXPECT_EQ(load_mcp()["servers"]["fs"]["command"], "npx");
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp.path() / "synced/deeper/mcp.json"));
  EXPECT_TRUE(std::filesystem::is_symlink(tmp.path() / "synced/mcp-link.json"));
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path() / "synced"))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << "no temporary file left";
}

TEST_F(ConfigStore, HomeFolderExpandsALeadingTilde) {
  testing::set_env("ORVANTIS_HOME", "~/custom-home");
  // No shell is involved here, so the tilde reaches home_dir as a plain character and has to be
  // expanded there.
  EXPECT_EQ(home_dir(), fs::user_home() / "custom-home");
  testing::set_env("ORVANTIS_HOME", nullptr);
  EXPECT_EQ(home_dir(), fs::user_home() / ".orvantis");
}

// A mistyped sandbox setting must never turn the sandbox off or open a folder nobody
// named: each value of the wrong kind reads as the default.
TEST(SandboxSetting, ReadsEachMemberAndFallsBackToTheSafeDefault) {
  Sandbox d = sandbox(Json::object());
  EXPECT_TRUE(d.on);
  EXPECT_TRUE(d.network);
  EXPECT_EQ(d.write_paths, DEFAULT_SANDBOX_WRITE_PATHS);

  struct Case {
    const char* record;
    bool on, network;
    std::vector<std::string> paths;
  };
  // The first row shows the accepted forms: the text "off", a JSON false and a list, where an
  // empty list stays empty. "OFF", false and 0 in the wrong places give the defaults, as does a
  // single text where a list belongs. In the last row the list is filtered entry by entry, so the
  // bad entries vanish and the good ones keep their order.
  const Case cases[] = {
      {R"({"sandbox": "off", "sandbox_network": false, "sandbox_write_paths": []})", false, false, {}},
      {R"({"sandbox": "OFF", "sandbox_network": "false"})", true, true, DEFAULT_SANDBOX_WRITE_PATHS},
      {R"({"sandbox": false, "sandbox_network": 0})", true, true, DEFAULT_SANDBOX_WRITE_PATHS},
      {R"({"sandbox": "on", "sandbox_write_paths": "~/.cache"})", true, true, DEFAULT_SANDBOX_WRITE_PATHS},
      // "/opt/y" is absolute on POSIX only; on Windows it names no drive and is dropped like "rel/z".
      {R"({"sandbox_write_paths": ["~/x", "/opt/y", "rel/z", "", 7, null, "~"]})", true, true,
       std::filesystem::path("/opt/y").is_absolute() ? std::vector<std::string>{"~/x", "/opt/y", "~"}
                                           : std::vector<std::string>{"~/x", "~"}},
  };
  for (const Case& c : cases) {
    Sandbox s = sandbox(*parse_json(c.record));
    EXPECT_EQ(s.on, c.on) << c.record;
    EXPECT_EQ(s.network, c.network) << c.record;
    EXPECT_EQ(s.write_paths, c.paths) << c.record;
  }
}

}  // namespace
}  // namespace orvantis::config
