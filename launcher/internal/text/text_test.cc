#include <vector>

#include <gtest/gtest.h>

#include "launcher/internal/text/text.h"

namespace kestru::text {
namespace {

TEST(TextTest, QuoteEscapesLikeAProgrammerWouldReadIt) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\r\t", R"("a\nb\r\t")"},
      {std::string("\0\x1b", 2), R"("\x00\x1b")"},
      {"caf\u00e9", "\"caf\u00e9\""},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(TextTest, CaseAndSpaceHelpers) {
  EXPECT_EQ(TrimSpace(" \t x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(ToLower("HeLLo-1"), "hello-1");
  EXPECT_TRUE(EqualFold("LoadURL", "loadurl"));
  EXPECT_FALSE(EqualFold("abc", "abcd"));
  EXPECT_TRUE(ContainsFold("Hello World", "WORLD"));
  EXPECT_EQ(BracketList(std::vector<int>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(BracketList(std::vector<std::string>{}), "[]");
}

}  // namespace
}  // namespace kestru::text
