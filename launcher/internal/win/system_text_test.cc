#include "launcher/internal/win/system_text.h"

#include <gtest/gtest.h>

namespace kestru::win {
namespace {

TEST(SystemText, TextWithNulBecomesEmpty) {
  EXPECT_EQ(SystemText(std::string_view("a\0b", 3)), "");
  EXPECT_EQ(SystemText("plain"), "plain");
}

TEST(CutToBuffer, CutsToBufferMinusOneUnitWithoutSplittingCharacters) {
  EXPECT_EQ(CutToBuffer(std::string(200, 'x'), kTooltipUnits), std::string(127, 'x'));
  EXPECT_EQ(CutToBuffer(std::string(300, 'y'), kBalloonTextUnits), std::string(255, 'y'));
  EXPECT_EQ(CutToBuffer(std::string(127, 'z'), kTooltipUnits), std::string(127, 'z'));
  // "é" is one unit; a character beyond the BMP takes two and is not split.
  EXPECT_EQ(CutToBuffer("\xc3\xa9\xc3\xa9\xc3\xa9", 3), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(CutToBuffer("a\xf0\x9f\x98\x80", 3), "a");
  EXPECT_EQ(CutToBuffer("a\xf0\x9f\x98\x80", 4), "a\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace kestru::win
