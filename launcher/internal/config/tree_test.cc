#include "launcher/internal/config/tree.h"

#include <gtest/gtest.h>

namespace kestru::config {
namespace {

TEST(StripCommentsTest, RemovesCommentsOutsideStrings) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"line comment keeps its line feed", "{\"a\": 1, // note\n\"b\": 2}",
       "{\"a\": 1, \n\"b\": 2}"},
      {"line comment at end without line feed", "{} // end", "{} \n"},
      {"block comment leaves nothing", "{/* x\ny */\"a\":1}", "{\"a\":1}"},
      {"unterminated block drops the rest", "{\"a\":1}/* open", "{\"a\":1}"},
      {"slash star slash does not close", "/*/ still comment */x", "x"},
      {"double slash in a string value", R"({"u": "https://x//y"})", R"({"u": "https://x//y"})"},
      {"block markers in a string", R"({"u": "/* not */"})", R"({"u": "/* not */"})"},
      {"escaped quote stays in the string", R"({"u": "a\" // b"})", R"({"u": "a\" // b"})"},
      {"escaped backslash ends before the quote", R"({"u": "a\\"} // c)", "{\"u\": \"a\\\\\"} \n"},
      {"lone slash is copied", "{\"a\": 1 / 2}", "{\"a\": 1 / 2}"},
      {"trailing slash", "{}/", "{}/"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripComments(c.in), c.want) << c.name;
}

TEST(DecodeFileTest, ReadsCommentedObjectKeepingNumberLiterals) {
  const auto node = DecodeFile(
      "\xEF\xBB\xBF// header\n"
      "{\n"
      "  \"Big\": 9007199254740993, /* exact */\n"
      "  \"Real\": 1.50e+2,\n"
      "  \"Text\": \"line\\nfeed \\u00e9 \\ud83d\\ude00 \\ud800\",\n"
      "  \"List\": [true, false, null, -0],\n"
      "  \"Dup\": 1, \"Dup\": 2\n"
      "} trailing text is not read");
  ASSERT_TRUE(node.has_value()) << node.error();
  const Node want = Node::Object({
      {"Big", Node::Number("9007199254740993")},
      {"Real", Node::Number("1.50e+2")},
      {"Text", Node::String("line\nfeed \u00e9 \U0001F600 \uFFFD")},
      {"List",
       Node::Array({Node::Bool(true), Node::Bool(false), Node::Null(), Node::Number("-0")})},
      {"Dup", Node::Number("2")},
  });
  EXPECT_EQ(*node, want);
}

TEST(DecodeFileTest, FileEndingInsideLineCommentDecodes) {
  const auto node = DecodeFile("{\"a\": \"b\"} // no final line feed");
  ASSERT_TRUE(node.has_value()) << node.error();
  EXPECT_EQ(*node, Node::Object({{"a", Node::String("b")}}));
}

TEST(DecodeFileTest, RefusesMalformedText) {
  const std::string_view cases[] = {
      "",
      "   ",
      "[1, 2]",
      "\"text\"",
      "{\"a\": 1,}",
      "{\"a\" 1}",
      "{\"a\": tru}",
      "{\"a\": 01}",
      "{\"a\": 1.}",
      "{\"a\": .5}",
      "{\"a\": +1}",
      "{\"a\": \"raw\ttab\"}",
      "{\"a\": \"\\x\"}",
      "{\"a\": \"open",
      "{\"a\": [1, 2}",
      "{a: 1}",
      "{\"a\": 1",
      "/* only a comment */",
  };
  for (std::string_view text : cases) {
    EXPECT_FALSE(DecodeFile(text).has_value()) << text;
  }
}

TEST(DecodeFileTest, RefusesRunawayNesting) {
  const std::string deep = "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  const auto node = DecodeFile(deep);
  ASSERT_FALSE(node.has_value());
  EXPECT_NE(node.error().find("too deep"), std::string::npos) << node.error();
}

TEST(MergeTest, MatchesKeysWithoutCaseAndKeepsFirstSpelling) {
  Node target = Node::Object({
      {"QuanDrel", Node::Object({{"Tenant", Node::String("a")}, {"Debug", Node::Bool(false)}})},
      {"Ports", Node::Array({Node::Number("1"), Node::Number("2")})},
      {"Name", Node::Object({{"x", Node::Number("1")}})},
  });
  Merge(target,
        Node::Object({
            {"quandrel", Node::Object({{"TENANT", Node::String("b")}, {"New", Node::Null()}})},
            {"ports", Node::Array({Node::Number("3")})},
            {"NAME", Node::String("replaced object")},
            {"Extra", Node::Bool(true)},
        }));
  const Node want = Node::Object({
      {"QuanDrel",
       Node::Object(
           {{"Tenant", Node::String("b")}, {"Debug", Node::Bool(false)}, {"New", Node::Null()}})},
      {"Ports", Node::Array({Node::Number("3")})},
      {"Name", Node::String("replaced object")},
      {"Extra", Node::Bool(true)},
  });
  EXPECT_EQ(target, want);
}

}  // namespace
}  // namespace kestru::config
