/*
 * Tests the stored list of conversations, the display logs beside it, the search over both and the
 * check on ids. Sessions are saved as files under a temporary home, and Conversations::open builds
 * its list from the index file and the sessions folder. Opening a second Conversations on the same
 * home plays the part of a restart, or of another program running at the same time. What one
 * object has written is therefore judged by what a newly opened one reads.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "agent/config/config.h"
#include "agent/runtime/runtime.h"
#include "common/fs.h"
#include "support.h"

namespace orvantis::runtime {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture object for each test, so every test starts with its own home and
// no index, sessions or logs.
class ConversationsTest : public ::testing::Test {
 protected:
  // Members are set up before the constructor's body runs, so the home has its path by now. The
  // variable has to be set before a test asks for a folder or saves a session.
  ConversationsTest() { setenv("ORVANTIS_HOME", home.path().c_str(), 1); }
  // The body of a destructor runs before the members are destroyed, so the variable is gone before
  // the home it names.
  ~ConversationsTest() override { unsetenv("ORVANTIS_HOME"); }

  // A session file with one prompt, its time set `age` before now.
  static void session_file(const std::string& id, const std::string& prompt, std::chrono::seconds age) {
    Session s(id, Json::array({Json{{"role", "user"}, {"content", prompt}}}));
    s.save();
    // Must come after the save, which would otherwise give the file the present time. The tests
    // rely on these ages for the order of the list.
    stdfs::last_write_time(s.path(), stdfs::file_time_type::clock::now() - age);
  }
  static void raw_file(const stdfs::path& p, const std::string& bytes) {
    // A new home may have no sessions folder yet, and opening the stream would not create it.
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Turns the list into plain strings in its own order, so that one comparison checks order,
  // titles and damage marks together.
  static std::vector<std::string> titles(const Conversations& c) {
    std::vector<std::string> out;
    for (const ConversationInfo& i : c.all()) out.push_back(i.title + (i.damaged ? " [damaged]" : ""));
    return out;
  }

  testing::TempDir home;
};

TEST_F(ConversationsTest, TheListIsBuiltFromTheSessionsFolderNewestFirstWithDamagedFilesMarked) {
  // The title is expected to be the first line that is not blank, so the leading spaces and the
  // second line of text are left out.
  session_file("aaaa", "  \n整理下载目录里的图片\n第二行不算", 300s);
  session_file("bbbb", std::string(50, 'x'), 100s);
  session_file("cccc", "最新的", 10s);
  raw_file(config::sessions_dir() / "dddd.json", "{半截");
  // An age of 200 s puts the damaged file between bbbb at 100 s and aaaa at 300 s, which shows
  // that it is sorted by time like the rest.
  stdfs::last_write_time(config::sessions_dir() / "dddd.json", stdfs::file_time_type::clock::now() - 200s);
  raw_file(config::sessions_dir() / ".cccc.json.tmp1", "{}");  // a write cut short
  raw_file(config::sessions_dir() / "notes.txt", "not a session");

  Conversations c = Conversations::open();
  // The prompt of 50 characters is cut to 40 and an ellipsis. The damaged file gives no prompt to
  // take a title from, so a fixed text stands in. The temporary file and notes.txt do not appear.
  EXPECT_EQ(titles(c), (std::vector<std::string>{"最新的", std::string(40, 'x') + "…", "（文件已损坏，读不了） [damaged]",
                                                 "整理下载目录里的图片"}));
  EXPECT_EQ(c.find("cccc")->size, static_cast<long long>(stdfs::file_size(config::sessions_dir() / "cccc.json")));
  EXPECT_EQ(fs::read_file(config::sessions_dir() / "dddd.json").value(), "{半截") << "a damaged file is left alone";
  EXPECT_TRUE(stdfs::exists(config::home_dir() / "conversations.json"));
}

// A session file that is a link to another file of the user's (the configuration with
// the account in it): listed as damaged, never read, and a save under its name is
// refused rather than written through. The display log is never appended through a
// link either.
TEST_F(ConversationsTest, ALinkedSessionFileIsDamagedAndNeverWrittenThrough) {
  const std::string account = "{\"token\": \"the-account\"}";
  raw_file(config::home_dir() / "config.json", account);
  stdfs::create_directories(config::sessions_dir());
  stdfs::create_symlink(config::home_dir() / "config.json", config::sessions_dir() / "evil.json");
  session_file("good", "正常的", 10s);
  raw_file(config::home_dir() / "notes.txt", "mine");
  session_file("logged", "有记录的", 20s);
  stdfs::create_directories(conversations_dir());
  // Here the session file is an ordinary one and its display log is the link. That alone is enough
  // for the conversation to be listed as damaged and for its load to be refused.
  stdfs::create_symlink(config::home_dir() / "notes.txt", conversations_dir() / "logged.jsonl");

  Conversations c = Conversations::open();
  ASSERT_NE(c.find("evil"), nullptr);
  EXPECT_TRUE(c.find("evil")->damaged);
  EXPECT_TRUE(c.find("logged")->damaged);
  EXPECT_FALSE(c.find("good")->damaged);
  EXPECT_THROW(Session::load("evil"), RuntimeError_);
  EXPECT_THROW(Session::load("logged"), RuntimeError_);

  Session s("evil", Json::array({Json{{"role", "user"}, {"content", "x"}}}));
  EXPECT_THROW(s.save(), std::exception);
  EXPECT_EQ(fs::read_file(config::home_dir() / "config.json").value(), account);
  // The link itself must survive as well: a save that put a regular file in its place would leave
  // the account unchanged and still be wrong.
  EXPECT_TRUE(stdfs::is_symlink(config::sessions_dir() / "evil.json"));

  DisplayLog log("logged");
  log.add(Json{{"type", "user"}, {"text", "y"}});
  // Writing to a linked log is expected to do nothing and to throw nothing, unlike the save above,
  // which has to report its failure.
  log.flush(true);
  EXPECT_EQ(fs::read_file(config::home_dir() / "notes.txt").value(), "mine");
}

TEST_F(ConversationsTest, TheIndexIsTrustedAndOnlyTheOpenConversationIsReadAgainWhenItChanged) {
  session_file("aaaa", "原来的问题", 100s);
  session_file("bbbb", "另一个", 50s);
  // This first open puts both conversations into the index. The changes to the files below come
  // after it, so the next opens can be seen to choose between index and file.
  Conversations named = Conversations::open();
  named.rename("bbbb", "我起的名字");
  named.set_current("bbbb");

  // A listed file is not read again: its new content would make it damaged.
  raw_file(config::sessions_dir() / "aaaa.json", "{半截");
  // The open conversation, changed by a task the end of the process cut short: read
  // again, keeping the name the user gave it.
  session_file("bbbb", "改过的问题，更长一些", 5s);
  // Gone: dropped.
  session_file("cccc", "会被删掉的文件", 1s);
  // Called for its effect alone: it takes cccc into the index, so that removing the file
  // afterwards tests the dropping of a listed entry.
  Conversations::open();
  stdfs::remove(config::sessions_dir() / "cccc.json");

  Conversations c = Conversations::open();
  // The old title of aaaa with no damage mark shows that its broken file was not read. bbbb comes
  // first because its file is the newer one.
  EXPECT_EQ(titles(c), (std::vector<std::string>{"我起的名字", "原来的问题"}));
  // The title cannot show that bbbb was read again, since the user's name for it is kept. The size
  // can, because the new prompt is longer.
  EXPECT_EQ(c.find("bbbb")->size, static_cast<long long>(stdfs::file_size(config::sessions_dir() / "bbbb.json")));
}

TEST_F(ConversationsTest, TheOpenConversationRenameAndDeleteSurviveARestart) {
  Session s;
  Conversations c = Conversations::open();
  // No session file exists at this point; the list learns of the conversation from this call
  // alone.
  c.started(s, "帮我写个周报");
  EXPECT_EQ(c.find(s.id)->title, "帮我写个周报") << "listed as soon as its first prompt goes out";
  s.items.push_back(Json{{"role", "user"}, {"content", "帮我写个周报"}});
  s.save();
  c.saved(s);
  DisplayLog log(s.id);
  log.add(Json{{"type", "user"}, {"text", "帮我写个周报"}});
  log.flush(true);
  session_file("other", "别的对话", 1000s);
  // Opened again because "other" was written to disk after the first open, and the rename below
  // needs it in the list.
  c = Conversations::open();
  c.set_current(s.id);
  c.rename("other", "旧的");

  Conversations back = Conversations::open();
  EXPECT_EQ(back.current(), s.id);
  EXPECT_EQ(titles(back), (std::vector<std::string>{"帮我写个周报", "旧的"}));
  EXPECT_THROW(back.rename("nothere", "x"), RuntimeError_);

  // Deleting covers the session file and both forms of the display log, and leaves no current
  // conversation behind.
  back.remove(s.id);
  EXPECT_EQ(back.current(), "");
  for (const stdfs::path& p : {s.path(), conversations_dir() / (s.id + ".jsonl"), conversations_dir() / (s.id + ".txt")})
    EXPECT_FALSE(stdfs::exists(p)) << p;
  // A list opened afresh shows that the removal reached the disk and not just the memory of
  // `back`.
  EXPECT_EQ(titles(Conversations::open()), std::vector<std::string>{"旧的"});
}

TEST_F(ConversationsTest, TheDisplayLogJoinsTextKeepsTheTrailingTextOpenAndSkipsATornLine) {
  DisplayLog log("log1");
  log.add(Json{{"type", "user"}, {"text", "你好"}});
  log.add(Json{{"type", "text"}, {"text", "一"}});
  log.add(Json{{"type", "text"}, {"text", "二"}});
  // The two pieces of text are the end of the log and could still grow, so just the user's entry
  // is written. The tool entry added next closes them, and they are stored as one text, "一二".
  log.flush(false);
  EXPECT_EQ(DisplayLog::read("log1").size(), 1u) << "text still arriving is not written yet";
  log.add(Json{{"type", "tool"}, {"name", "read_file"}});
  log.add(Json{{"type", "text"}, {"text", "三"}});
  log.flush(true);
  // Stands for a write that was cut off: a line with neither its closing brace nor a line break.
  fs::append_file(conversations_dir() / "log1.jsonl", "{\"type\": \"te", 0600);

  Json back = DisplayLog::read("log1");
  // The four are the user's prompt, the joined text, the tool and the last text; the torn line is
  // left out without an error.
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[1], (Json{{"type", "text"}, {"text", "一二"}}));
  EXPECT_EQ(back[3]["text"], "三");
  // The plain text copy holds what was said, one entry a line, and leaves out the tool.
  EXPECT_EQ(fs::read_file(conversations_dir() / "log1.txt").value(), "你好\n一二\n三\n");
}

TEST_F(ConversationsTest, AConversationWithoutADisplayLogIsDrawnFromItsItems) {
  Json items = Json::parse(R"([
    {"role": "user", "content": "列一下文件"},
    {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "好的"}]},
    {"type": "function_call", "name": "list_files", "arguments": "{\"path\": \".\"}", "call_id": "c1"},
    {"type": "function_call_output", "call_id": "c1", "output": "a.txt"},
    {"role": "user", "content": "谢谢"}])");
  // Compared as text, so the order of members counts too. An end entry closes each turn, before
  // the next prompt and after the last item, and the call's arguments change from a string of JSON
  // into an object.
  EXPECT_EQ(dump_line(DisplayLog::from_items(items)),
            R"([{"type": "user", "text": "列一下文件"}, {"type": "text", "text": "好的"}, )"
            R"({"type": "tool", "name": "list_files", "args": {"path": "."}, "call_id": "c1"}, )"
            R"({"type": "tool_result", "output": "a.txt", "call_id": "c1"}, {"type": "end"}, )"
            R"({"type": "user", "text": "谢谢"}, {"type": "end"}])");
}

TEST_F(ConversationsTest, SearchMatchesTitlesAndTextWithoutCaseAndStopsAtTheLimit) {
  std::vector<ConversationInfo> all;
  for (const auto& [id, title, text] : {std::tuple{"t1", "Weekly Report", ""}, std::tuple{"t2", "杂事", "先看看天气，再说 PYTHON 的事"},
                                        std::tuple{"t3", "别的", "没有关系"}, std::tuple{"t4", "python 入门", ""}}) {
    ConversationInfo c;
    c.id = id;
    c.title = title;
    all.push_back(c);
    // t1 and t4 get no display log, so they can match by title alone, and the search has to cope
    // with the absent file.
    if (*text) {
      DisplayLog log(id);
      log.add(Json{{"type", "user"}, {"text", text}});
      log.flush(true);
    }
  }
  struct Case {
    const char* query;
    std::size_t limit;
    // A hit in the title has an empty snippet, as in "t1:", while a hit in the text carries the
    // text found. Hits keep the order of the list, so a limit of 1 leaves t2 and drops t4. A blank
    // query finds nothing.
    std::vector<std::string> want;  // id:snippet
  } cases[] = {
      {"report", 10, {"t1:"}},
      {"Python", 10, {"t2:先看看天气，再说 PYTHON 的事", "t4:"}},
      {"python", 1, {"t2:先看看天气，再说 PYTHON 的事"}},
      {"  ", 10, {}},
      {"找不到", 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> got;
    for (const ConversationHit& h : search_conversations(all, c.query, c.limit)) got.push_back(h.info.id + ":" + h.snippet);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ConversationId, OnlyPlainNamesPass) {
  for (const char* good : {"0123456789abcdef", "a", "A-b_9"}) EXPECT_TRUE(valid_conversation_id(good)) << good;
  // An id becomes part of a file name, so slashes and dots are refused. The last string is given
  // its length of 3 to keep the zero byte; without it the string would end there and be "a", which
  // is valid.
  for (const std::string& bad : {std::string(), std::string("../config"), std::string("a/b"), std::string("a.json"), std::string(65, 'a'), std::string("a\0b", 3)})
    EXPECT_FALSE(valid_conversation_id(bad)) << bad;
}

TEST_F(ConversationsTest, OnlyAChangeALaterStartWouldSeeIsWritten) {
  stdfs::path index = config::home_dir() / "conversations.json";
  // A first start with nothing saved, moving to a new empty conversation and to another.
  Conversations c = Conversations::open();
  // With nothing listed, a later start would begin with an empty conversation whichever of these
  // ids was current, so no index is written.
  c.set_current("new1");
  c.set_current("new2");
  EXPECT_FALSE(stdfs::exists(index)) << "nothing a later start would read differently";

  // Leaving a listed conversation for a new one is written: the next start opens the new one.
  session_file("aaaa", "旧的问题", 100s);
  c = Conversations::open();
  c.set_current("aaaa");
  EXPECT_EQ(Conversations::open().current(), "aaaa");
  c.set_current("new3");
  // Keeps the exact bytes from before the next move, so that a needless rewrite with other content
  // would show.
  std::string written = fs::read_file(index).value();
  EXPECT_EQ(Conversations::open().current(), "new3");
  c.set_current("new4");
  EXPECT_EQ(fs::read_file(index).value(), written) << "from one unlisted id to another";
  EXPECT_EQ(Conversations::open().find("aaaa")->title, "旧的问题");
}

// Two programs on one home each keep the list in memory and write it whole. Each write
// takes in what the other wrote since, so neither drops the other's conversations, a
// later state of a shared one wins, and one that was removed stays removed.
TEST_F(ConversationsTest, TwoListsOnOneHomeKeepEachOthersConversations) {
  session_file("shared", "一起用的", 1000s);
  Conversations app = Conversations::open();
  // Both lists are read before either program changes anything, so from here on each holds a copy
  // that goes out of date.
  Conversations cli = Conversations::open();
  Session mine, theirs;
  app.started(mine, "页面里的");
  mine.save();
  cli.started(theirs, "命令行里的");
  // The list is not told of this save, so the file on disk may be ahead of what cli noted when the
  // conversation started.
  theirs.save();  // as a task's first step does
  Session shared("shared", Json::array({Json{{"role", "user"}, {"content", "一起用的"}},
                                        Json{{"role", "user"}, {"content", "接着"}}}));
  shared.save();
  // The session now has a second prompt and so a larger file. The app still holds the old size
  // until one of its own writes takes in the new one.
  cli.saved(shared);
  app.set_current("elsewhere");
  app.rename(mine.id, "改过名");

  EXPECT_TRUE(app.find(theirs.id)) << "taken in at the app's next write";
  EXPECT_EQ(app.find("shared")->size, cli.find("shared")->size) << "the later state of a shared one";
  Conversations back = Conversations::open();
  EXPECT_TRUE(back.find(mine.id) && back.find(theirs.id) && back.find("shared"));
  EXPECT_EQ(back.find(mine.id)->title, "改过名");

  app.remove("shared");
  // cli still has "shared" in memory from its own open, so writing its list as it stands would
  // bring the entry back.
  cli.started(theirs, "命令行里的");
  EXPECT_FALSE(Conversations::open().find("shared")) << "a removed one is not brought back by the other's write";
}

}  // namespace
}  // namespace orvantis::runtime
