/*
 * Feeds argument lists, without the program's own name, to parse and checks the Command that comes
 * back. One table covers the kind chosen for each form and each mistake, and a separate case
 * checks the fields filled in for a run. Nothing is started: parse is called directly, so a
 * mistake shows up as a kind and an error text.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

namespace orvantis::cli {
namespace {

TEST(Arguments, EachFormReadsAsItsCommandAndEveryMistakeIsAUsageError) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Command::Kind want;
  } cases[] = {
      {"nothing starts the app", {}, Command::APP},
      {"what a desktop adds still starts it", {"-psn_0_1234"}, Command::APP},
      {"help", {"--help"}, Command::HELP},
      {"help after a desktop's argument", {"-psn_0_1", "-h"}, Command::HELP},
      {"version", {"--version"}, Command::VERSION},
      {"run's own help", {"run", "--json", "--help"}, Command::HELP},
      {"login", {"login"}, Command::LOGIN},
      {"unknown option", {"--frobnicate"}, Command::USAGE_ERROR},
      {"unknown command", {"frob"}, Command::USAGE_ERROR},
      {"unknown run option", {"run", "--fast", "x"}, Command::USAGE_ERROR},
      {"mode not one of the three", {"run", "--mode", "Auto", "x"}, Command::USAGE_ERROR},
      {"max turns not a positive number", {"run", "--max-turns", "0", "x"}, Command::USAGE_ERROR},
      {"option without its value", {"run", "x", "--workspace"}, Command::USAGE_ERROR},
      {"new and a conversation", {"run", "--new", "--conversation", "ab", "x"}, Command::USAGE_ERROR},
      {"no prompt", {"run", "--json"}, Command::USAGE_ERROR},
      {"stdin and words", {"run", "-", "more"}, Command::USAGE_ERROR},
      {"login with an argument", {"login", "me"}, Command::USAGE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command got = parse(c.args);
    EXPECT_EQ(got.kind, c.want) << got.error;
    // The error text is filled exactly when the kind is USAGE_ERROR, so a successful parse must
    // leave it empty.
    EXPECT_EQ(got.error.empty(), c.want != Command::USAGE_ERROR);
  }
}

TEST(Arguments, RunTakesOptionsAroundTheWordsOfThePrompt) {
  // Covers both ways of giving a value, --mode=smart and --max-turns 7, with options between the
  // prompt's words. After the bare -- everything is prompt, so the last --new becomes a word and
  // new_conversation stays false.
  Command c = parse({"run", "--mode=smart", "fix", "--json", "the", "--max-turns", "7", "--workspace", "~/w", "--",
                     "--new"});
  ASSERT_EQ(c.kind, Command::RUN) << c.error;
  EXPECT_EQ(c.run.prompt, (std::vector<std::string>{"fix", "the", "--new"}));
  EXPECT_EQ(c.run.mode, "smart");
  EXPECT_TRUE(c.run.json);
  EXPECT_FALSE(c.run.new_conversation);
  EXPECT_EQ(c.run.max_turns, 7);
  EXPECT_EQ(c.run.workspace, "~/w");
}

}  // namespace
}  // namespace orvantis::cli
