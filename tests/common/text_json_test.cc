/*
 * Pins down the handling of text, JSON and random tokens, mostly as tables of named cases run
 * through one loop. The text cases centre on broken UTF-8, which is counted, cut and replaced by
 * fixed rules. The JSON cases cover the written forms, whole numbers and the nesting limit, then
 * hold parse_json against Json::parse, with same_tree comparing the two results.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/random.h"
#include "common/text.h"

namespace orvantis {
namespace {

// Asking for more characters than there are gives the whole text. The literal "a\xFF" "b" is split
// because a hex escape would otherwise take in the b as another digit.
TEST(Text, CountsAndCutsCodePointsNotBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t count;
    std::string first2, last2;
  } cases[] = {
      {"ascii", "abcd", 4, "ab", "cd"},
      {"chinese", "中文字符", 4, "中文", "字符"},
      {"emoji", "a😀b", 3, "a😀", "😀b"},
      {"short", "x", 1, "x", "x"},
      {"invalid byte counts one", "a\xFF" "b", 3, "a\xFF", "\xFF" "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::char_count(c.in), c.count);
    EXPECT_EQ(text::first_chars(c.in, 2), c.first2);
    EXPECT_EQ(text::last_chars(c.in, 2), c.last2);
  }
}

// A sequence that began well but was cut short, such as E4 B8, becomes one U+FFFD. C0 can start no
// sequence, and ED may not be followed by A0, so there each byte is replaced by itself: two marks
// for C0 AF, three for ED A0 80.
TEST(Text, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"valid", "好ok", "好ok"},
      {"lone continuation", "a\x80z", "a\xEF\xBF\xBDz"},
      {"truncated three-byte", "\xE4\xB8", "\xEF\xBF\xBD"},
      {"truncated then ascii", "\xE4\xB8x", "\xEF\xBF\xBDx"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::decode_lossy(c.in), c.want);
    EXPECT_TRUE(text::is_valid_utf8(text::decode_lossy(c.in)));
  }
}

TEST(JsonForms, EachFormHasItsSeparatorsAndEscaping) {
  // "b" stands before "a" on purpose: the output must keep the members in the order they were
  // read, not sort them.
  Json v = Json::parse(R"({"b": 1, "a": ["中", 2.5, true, null], "o": {}})");
  EXPECT_EQ(dump_line(v), R"({"b": 1, "a": ["中", 2.5, true, null], "o": {}})");
  EXPECT_EQ(dump_ascii(v), R"({"b": 1, "a": ["\u4e2d", 2.5, true, null], "o": {}})");
  EXPECT_EQ(dump_file(Json{{"k", "中"}}), "{\n  \"k\": \"中\"\n}");
  // Broken UTF-8 inside a value never makes writing fail.
  EXPECT_EQ(dump_line(Json("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

// A number loses its fraction, but a text with one is refused: 12.9 gives 12 while "1.5" gives
// nothing. A bool is no number here either.
TEST(JsonForms, WholeNumbersFromNumbersAndTexts) {
  struct Case {
    const char* name;
    Json in;
    std::optional<long long> want;
  } cases[] = {
      {"int", 40, 40},        {"float cut toward zero", 12.9, 12}, {"negative float", -2.7, -2},
      {"text", "50", 50},     {"text with blanks", " 7 ", 7},      {"text fraction", "1.5", std::nullopt},
      {"word", "abc", std::nullopt}, {"bool", true, std::nullopt}, {"null", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as_whole_number(c.in), c.want);
  }
}

std::string arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }
// The innermost 1 adds no level, so objects(2) is {"a": {"a": 1}} and counts as depth 2, like
// arrays(2).
std::string objects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\": ";
  return s + "1" + std::string(depth, '}');
}

TEST(ParseJson, RefusesNestingPastTheLimitAndOnlyCountsBracketsOutsideStrings) {
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  // In the escaped backslash case the string closes after the backslash pair, so the brackets
  // behind it count: the outer one and MAX_JSON_DEPTH more, one too many. The siblings open 401
  // brackets in all but are at most 201 deep, so the limit must not fall below 201.
  const std::vector<Case> cases = {
      {"arrays at the limit", arrays(MAX_JSON_DEPTH), true},
      {"arrays one past", arrays(MAX_JSON_DEPTH + 1), false},
      {"objects at the limit", objects(MAX_JSON_DEPTH), true},
      {"objects one past", objects(MAX_JSON_DEPTH + 1), false},
      {"150000 arrays", arrays(150000), false},
      {"150000 objects", objects(150000), false},
      {"150000 openers, never closed", std::string(150000, '['), false},
      {"brackets inside a string", "[\"" + std::string(1000, '[') + "\"]", true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
      {"escaped backslash ends before the quote", "[\"\\\\\", " + arrays(MAX_JSON_DEPTH) + "]", false},
      {"siblings do not add up", "[" + arrays(200) + ", " + arrays(200) + "]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Json> v = parse_json(c.text);
    EXPECT_EQ(v.has_value(), c.parses);
    // What is let through can be copied and printed.
    if (v) {
      EXPECT_FALSE(dump_line(Json(*v)).empty());
    }
  }
}

// The same value as the general parser gives, down to the kind of every number and the
// order of every object's members.
bool same_tree(const Json& a, const Json& b) {
  // The type comes first because == on Json takes 1 and 1.0 as equal. Equal sizes let the loops
  // below walk `b` by the bounds of `a`.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    // Members are compared by position, so the same members in another order count as different.
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !same_tree(x.value(), y.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_tree(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

TEST(ParseJson, TakesAndRefusesWhatTheGeneralParserDoesAndBuildsTheSameValue) {
  // Many cases sit on an edge: F4 8F BF BF is the last code point and F4 90 80 80 lies past it;
  // 18446744073709551616 is one more than an unsigned 64-bit number holds, and
  // -9223372036854775809 one less than a signed one. The object with "a" twice checks which value
  // wins and where it stands.
  const std::string cases[] = {
      R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"Echo: ping"}],"isError":false}})",
      " {\t\"a\" :\r\n[ 1 , 2 ,{ } ,[ ] ] } \n",
      R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u4e2d\u0000")",
      R"("\ud83d\ude00")",
      R"("\ud83d")",
      R"("\u12G4")",
      R"("\x")",
      "\"中文😀\x7F\"",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xF4\x8F\xBF\xBF\"",
      "\"\xE0\x9F\x80\"",
      "\"\xE4\xB8\"",
      "\"a\x01" "b\"",
      "[0, -0, 123, -123, 999999999999999999, -999999999999999999]",
      "[9999999999999999999, 18446744073709551616, -9223372036854775809]",
      "[1.5, 1e3, -1E-2, 0.0]", "1e400",
      "01", "-", "1.", ".5", "+1", "-a",
      "true", "false", "null", "nul", "tru", "5", R"("x")",
      R"({"a":1,"b":2,"a":{"c":3}})",
      "{}x", "{} ", "", " ", "\xEF\xBB\xBF{}",
      R"({"a":1,})", "[1,]", R"({"a" 1})", R"({"a":)", "[1", R"("abc)", R"({a:1})", "[1 2]",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::optional<Json> got = parse_json(text);
    // With exceptions turned off, a refused text comes back as a discarded value, which can be set
    // against an empty optional.
    Json want = Json::parse(text, nullptr, false);
    ASSERT_EQ(got.has_value(), !want.is_discarded());
    if (got) {
      EXPECT_TRUE(same_tree(*got, want)) << dump_compact(*got) << " vs " << dump_compact(want);
    }
  }
}

TEST(Random, TokensHaveTheirShapes) {
  std::string token = random::base64url(random::secure_bytes(24));
  // 24 bytes are 192 bits, at 6 bits a character exactly 32, with no padding.
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // FB FF splits into 62, 63 and 60, the last filled up with two zero bits: "-", "_" and "8". No
  // "=" is added.
  EXPECT_EQ(random::base64url("\xfb\xff"), "-_8");
  std::string id = random::uuid4_hex();
  ASSERT_EQ(id.size(), 32u);
  // The 13th hex digit of a UUID holds its version.
  EXPECT_EQ(id[12], '4');
  EXPECT_NE(random::uuid4_hex(), id);
}

}  // namespace
}  // namespace orvantis
