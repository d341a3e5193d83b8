/*
 * Checks, with tables of inputs and expected results, how a skill's text splits into entries and a
 * body, and how a name is derived from a path or URL. A loop in each test runs its table. The
 * expectations are non-fatal, so a row that fails is reported under its trace and the rows after
 * it still run.
 */
#include "agent/skills/skills.h"

#include <gtest/gtest.h>

namespace orvantis::skills {
namespace {

using Entries = std::map<std::string, std::string>;

TEST(SkillText, ReadsFrontMatterAndBody) {
  struct Case {
    const char* name;
    std::string input;
    Entries entries;
    std::string body;
  };
  // Some rows pin choices that are easy to lose. Indented keys are not nested: `meta:` gives an
  // empty entry and its children stand beside it. A quoted ">" opens no block, so the indented
  // line after it is read as an entry of its own. Line breaks before the body go while those at
  // its end stay: "\n\nB\n\n" gives "B\n\n".
  const std::vector<Case> cases = {
      {"quotes trimmed, colon inside a value kept",
       "---\nname: \"pdf-tools\"\ndescription: Use for: PDFs\n---\nBody\n",
       {{"name", "pdf-tools"}, {"description", "Use for: PDFs"}}, "Body\n"},
      {"both quote kinds trimmed at both ends", "---\nname: '\"x\"'\n---\n", {{"name", "x"}}, ""},
      {"CR LF and lone CR read as LF", "---\r\nname: a\r\n---\r\n\r\nOne\r\nTwo\rThree",
       {{"name", "a"}}, "One\nTwo\nThree"},
      {"leading LFs of the body dropped", "---\na: 1\n---\n\n\nB\n\n", {{"a", "1"}}, "B\n\n"},
      {"front matter only gives an empty body", "---\nname: a\n---", {{"name", "a"}}, ""},
      {"unclosed front matter is all body", "---\nname: a\nbody", {}, "---\nname: a\nbody"},
      {"no dashes at the very start means no front matter", "\n---\nname: a\n---\nB", {},
       "\n---\nname: a\n---\nB"},
      {"lines without a colon ignored, later key wins, keys case-sensitive",
       "---\nname: a\njust words\nname: b\nName: c\n---\n", {{"name", "b"}, {"Name", "c"}}, ""},
      {"invalid UTF-8 read as U+FFFD", "---\nname: a\xff\n---\n", {{"name", "a\xEF\xBF\xBD"}}, ""},
      {"folded block joined with blanks, colons inside it kept",
       "---\nname: x\ndescription: >\n  Use this skill\n  for: PDFs.\nlicense: MIT\n---\nB",
       {{"name", "x"}, {"description", "Use this skill for: PDFs."}, {"license", "MIT"}}, "B"},
      {"folded block with chomping mark and an inner blank line",
       "---\ndescription: >-\n    one\n\n    two\n\nname: y\n---\n",
       {{"description", "one two"}, {"name", "y"}}, ""},
      {"literal block keeps line breaks, each line trimmed",
       "---\ndescription: |\n  first  \n   second\nname: z\n---\n",
       {{"description", "first\nsecond"}, {"name", "z"}}, ""},
      {"block ends where indentation returns to the key's",
       "---\nmeta:\n  description: |+\n    deep\n  other: v\n---\n",
       {{"meta", ""}, {"description", "deep"}, {"other", "v"}}, ""},
      {"a block marker with nothing below is empty", "---\ndescription: >\nname: n\n---\n",
       {{"description", ""}, {"name", "n"}}, ""},
      {"a quoted marker is a plain value", "---\ndescription: \">\"\n  not: block\n---\n",
       {{"description", ">"}, {"not", "block"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SkillText got = parse_skill_text(c.input);
    EXPECT_EQ(got.entries, c.entries);
    EXPECT_EQ(got.body, c.body);
  }
}

TEST(DeriveName, TakesTheLastComponentWithoutExtensionAndGit) {
  struct Case {
    const char* source;
    const char* want;
  };
  // A colon ends a component as a slash does, and slashes at the end are passed over. ".git" goes
  // from the middle of a name too: "x.github.io" loses ".io" and ".git" and becomes "xhub". A dot
  // at the start or the end marks no extension, so ".hidden" and "trailing." stay whole. What a
  // removal leaves is not searched again: "..gitgit." gives ".git.".
  const std::vector<Case> cases = {
      {"https://github.com/acme/pdf-tools.git", "pdf-tools"},
      {"https://github.com/acme/pdf-tools", "pdf-tools"},
      {"git@github.com:acme/pdf-tools.git", "pdf-tools"},
      {"git@github.com:pdf-tools.git", "pdf-tools"},
      {"x.git", "x"},
      {"a/b/", "b"},
      {"a/b///", "b"},
      {"name.with.dots", "name.with"},
      {"x.github.io", "xhub"},
      {"~/my.skill", "my"},
      {"/skills/.hidden", ".hidden"},
      {"/skills/trailing.", "trailing."},
      {"/repos/.git", ""},
      {"/repos/..gitgit.", ".git."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(derive_name(c.source), c.want);
  }
}

}  // namespace
}  // namespace orvantis::skills
