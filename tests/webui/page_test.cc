// The page the bridge serves is the join of the parts in src/agent/webui, in the order
// CMakeLists.txt lists them, so an edit to a part always reaches the app.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <tuple>

#include "agent/webui/page.h"
#include "agent/webui/webui_parts.h"

namespace orvantis {
namespace {

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(WebuiPage, ServedPageIsTheJoinOfThePartsInOrder) {
  std::string markup, style, script;
  int markups = 0;
  for (const char* part : webui::PARTS) {
    std::string text = read(part);
    ASSERT_FALSE(text.empty()) << part;
    EXPECT_EQ(text.back(), '\n') << part << " must end its last line";
    if (ends_with(part, ".html")) {
      markup = text;
      ++markups;
    } else if (ends_with(part, ".css")) {
      style += text;
    } else {
      ASSERT_TRUE(ends_with(part, ".js")) << part;
      script += text;
    }
  }
  ASSERT_EQ(markups, 1);

  // The markup's empty style and script elements hold the other parts.
  std::string expected = markup;
  for (auto [open, close, body] : {std::tuple{"\n<style>\n", "</style>\n", &style},
                                   std::tuple{"\n<script>\n", "</script>\n", &script}}) {
    std::size_t at = expected.find(std::string(open) + close);
    ASSERT_NE(at, std::string::npos) << open;
    expected.insert(at + std::string(open).size(), *body);
  }
  std::string served(webui::page_html());
  EXPECT_EQ(served.size(), expected.size());
  EXPECT_TRUE(served == expected) << "the embedded page is not the join of the parts";

  // One document, one style element, one script, and the token's placeholder once.
  auto count = [&](const std::string& s) {
    int n = 0;
    for (std::size_t at = served.find(s); at != std::string::npos; at = served.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<!DOCTYPE html>"), 1);
  EXPECT_EQ(count("<style>"), 1);
  EXPECT_EQ(count("<script"), 1);
  EXPECT_EQ(count("__LOCAL_TOKEN__"), 1);
}

}  // namespace
}  // namespace orvantis
