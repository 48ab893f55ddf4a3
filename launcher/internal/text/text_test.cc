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
      {"\x7f\u0085", R"("\x7f\u0085")"},
      // Printable beyond ASCII: combining marks, symbols, other planes.
      {"e\u0301 \u20ac \U0001F600 \u4e2d", "\"e\u0301 \u20ac \U0001F600 \u4e2d\""},
      // Format characters, separators other than the space, private use and
      // unassigned code points are all shown as escapes.
      {"a\u200bb\u00adc\ufeff", R"("a\u200bb\u00adc\ufeff")"},
      {"\u00a0\u3000\u2028\u2029", R"("\u00a0\u3000\u2028\u2029")"},
      {"\ue000\U000F0000\u0378", R"("\ue000\U000f0000\u0378")"},
      {"\U000E0001", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(TextTest, SimpleCaseFoldingComparesWholeTexts) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"LQNC.EXE", "lqnc.exe", true},
      {"\u00c4rger.exe", "\u00e4RGER.EXE", true},  // Ä / ä
      {"\u03a3\u038a\u03a3\u03a5\u03a6\u039f\u03a3", "\u03c3\u03af\u03c3\u03c5\u03c6\u03bf\u03c2",
       true},
      {"\u212a", "k", true},  // Kelvin sign folds to k
      {"\u017f", "S", true},  // long s folds to s
      {"\u0421\u0435\u0440\u0432\u0438\u0441", "\u0441\u0415\u0420\u0412\u0418\u0421",
       true},                             // Cyrillic
      {"stra\u00dfe", "STRASSE", false},  // full folding only
      {"\u0130", "i", false},             // dotted capital I has no simple folding
      {"abc", "abcd", false},
      {"a\xff", "A\xff", true},
      {"a\xff", "a\xfe", false},
      {"a\xc3", "a\u00c3", false},  // a stray byte is not the character
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualSimpleFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualSimpleFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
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
