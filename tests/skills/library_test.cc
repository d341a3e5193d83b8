/*
 * Exercises the skill library on small folders written for each test: listing, the index text for
 * the prompt, the tool declaration, reading and removing. A test starts without a skills folder,
 * and writing the first skill creates it. The expected texts also fix how a folder name and the
 * name declared in the front matter relate: either one finds a skill, while a removal reports the
 * folder.
 */
#include "agent/skills/skills.h"

#include <gtest/gtest.h>

#include "helpers.h"

namespace orvantis::skills {
namespace {

using testing::TempDir;
using testing::write_file;

class Library : public ::testing::Test {
 protected:
  TempDir tmp;
  stdfs::path dir = tmp / "skills";
  void skill(const std::string& folder, const std::string& text) { write_file(dir / folder / "SKILL.md", text); }
};

TEST_F(Library, MissingFolderHasNoSkillsNoIndexNoDeclaration) {
  // A missing folder is an ordinary state and gives empty results instead of an error; only asking
  // for a particular skill throws.
  EXPECT_TRUE(scan(dir).empty());
  EXPECT_EQ(index_prompt(dir), "");
  EXPECT_EQ(declarations(dir), Json::array());
  try {
    read("x", dir);
    FAIL() << "read found a skill in a missing folder";
  } catch (const SkillError& e) {
    EXPECT_STREQ(e.what(), "没有这个技能：x。可用技能：无");
  }
}

TEST_F(Library, ScanKeepsOnlyFoldersWithSkillFileSortedByFolder) {
  skill("b-second", "---\nname: Beta\ndescription: two\n---\nbody b");
  skill("a-first", "plain body");
  write_file(dir / "no-skill" / "README.md", "x");
  write_file(dir / "loose.md", "x");
  // SKILL.md has to be a file, so a folder with that name does not make a skill.
  stdfs::create_directories(dir / "file-named-dir" / "SKILL.md");
  write_file(tmp / "elsewhere" / "SKILL.md", "---\nname: linked\n---\n");
  stdfs::create_directory_symlink(tmp / "elsewhere", dir / "c-link");

  std::vector<Skill> all = scan(dir);
  ASSERT_EQ(all.size(), 3u);
  // The order is by folder name. Sorted by declared name, Beta would come first, since a capital B
  // precedes a in byte order.
  EXPECT_EQ(all[0].name, "a-first");
  EXPECT_EQ(all[0].description, "");
  EXPECT_EQ(all[0].body, "plain body");
  EXPECT_EQ(all[1].name, "Beta");
  EXPECT_EQ(all[2].name, "linked");
  EXPECT_EQ(all[1].as_dict(),
            (Json{{"name", "Beta"}, {"description", "two"}, {"path", (dir / "b-second").string()}}));
}

TEST_F(Library, IndexShowsFirstDescriptionLineCutTo200) {
  std::string line(300, 'x');
  // The literal block keeps its three lines of 300 characters apart, so the index takes the first
  // and cuts it to 200. The folded block below joins its two lines into one, which is shown whole.
  skill("long", "---\ndescription: |\n  " + line + "\n  " + line + "\n  " + line + "\n---\n");
  skill("pdf", "---\nname: pdf-tools\ndescription: >\n  Fill and\n  merge PDFs.\n---\n");
  EXPECT_EQ(index_prompt(dir),
            "你可以使用以下技能。需要时先调用 read_skill 读取全文，再照着执行：\n"
            "- long：" + std::string(200, 'x') + "\n"
            "- pdf-tools（pdf）：Fill and merge PDFs.");
  Json decl = declarations(dir);
  // Two skills still give one declaration: a single tool that takes the skill's name as its
  // argument.
  ASSERT_EQ(decl.size(), 1u);
  EXPECT_EQ(decl[0]["name"], "read_skill");
  EXPECT_EQ(decl[0]["parameters"]["required"], Json::array({"name"}));
}

TEST_F(Library, ReadMatchesNameOrFolderExactly) {
  skill("pdf", "---\nname: pdf-tools\n---\nStep one.");
  skill("empty", "---\nname: bare\n---\n");
  EXPECT_EQ(read("pdf-tools", dir), "Step one.");
  EXPECT_EQ(read("pdf", dir), "Step one.");
  EXPECT_EQ(read("bare", dir), "（这个技能没有正文）");
  try {
    read("PDF", dir);
    FAIL() << "matching must be case-sensitive";
  } catch (const SkillError& e) {
    // The list of available skills shows declared names (bare for the folder empty), not folder
    // names.
    EXPECT_STREQ(e.what(), "没有这个技能：PDF。可用技能：bare, pdf-tools");
  }
}

TEST_F(Library, RemoveDeletesTheFolderButOnlyTheLinkOfALinkedSkill) {
  skill("pdf", "---\nname: pdf-tools\n---\n");
  write_file(tmp / "elsewhere" / "SKILL.md", "x");
  stdfs::create_directory_symlink(tmp / "elsewhere", dir / "linked");

  EXPECT_EQ(remove("pdf-tools", dir), "已移除技能：pdf");
  EXPECT_FALSE(stdfs::exists(dir / "pdf"));
  EXPECT_EQ(remove("linked", dir), "已移除技能：linked");
  // symlink_status looks at the link itself; a plain exists on the path would ask about its target
  // instead.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "linked")));
  EXPECT_TRUE(stdfs::exists(tmp / "elsewhere" / "SKILL.md"));
  try {
    remove("pdf-tools", dir);
    FAIL() << "removed a skill twice";
  } catch (const SkillError& e) {
    EXPECT_STREQ(e.what(), "没有这个技能：pdf-tools");
  }
}

}  // namespace
}  // namespace orvantis::skills
