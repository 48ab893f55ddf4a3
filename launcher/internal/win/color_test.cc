#include "launcher/internal/win/color.h"

#include <gtest/gtest.h>

namespace kestru::win {
namespace {

TEST(ParseColor, AcceptsNamesAndHexDigits) {
  struct Case {
    const char* text;
    std::uint32_t value;
    std::uint8_t r, g, b;
  };
  const Case cases[] = {
      {"  BlAcK \t", 0x000000, 0, 0, 0},      {"#121212", 0x121212, 0x12, 0x12, 0x12},
      {"orange", 0x00A5FF, 0xFF, 0xA5, 0x00}, {"Grey", 0x808080, 0x80, 0x80, 0x80},
      {"1a2B3c", 0x3C2B1A, 0x1A, 0x2B, 0x3C}, {" #FF0000 ", 0x0000FF, 0xFF, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Color got = ParseColor(c.text);
    EXPECT_TRUE(got.Ok);
    EXPECT_EQ(got.Value, c.value);
    EXPECT_EQ(got.R, c.r);
    EXPECT_EQ(got.G, c.g);
    EXPECT_EQ(got.B, c.b);
  }
}

TEST(ParseColor, RejectsEverythingElseWithZeroes) {
  for (const char* text :
       {"#fff", "1234567", "#12345g", "#", "", "##123456", "blackish", "# 123456"}) {
    SCOPED_TRACE(text);
    const Color got = ParseColor(text);
    EXPECT_FALSE(got.Ok);
    EXPECT_EQ(got.Value, 0u);
    EXPECT_EQ(got.R + got.G + got.B, 0);
  }
}

}  // namespace
}  // namespace kestru::win
