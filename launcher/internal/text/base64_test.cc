#include "launcher/internal/text/base64.h"

#include <gtest/gtest.h>

namespace kestru::text {
namespace {

TEST(Base64, EncodesWithPadding) {
  const struct {
    std::string in, want;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {std::string("\xff\x00\x10", 3), "/wAQ"},
               {std::string("\x00\xff\xfe\x10", 4), "AP/+EA=="}};
  for (const auto& c : cases) EXPECT_EQ(Base64(c.in), c.want) << c.in;
}

TEST(Base64, DecodesWhatItEncodesAndRefusesTheRest) {
  for (const std::string& text : {std::string(), std::string("f"), std::string("fo"),
                                  std::string("foo"), std::string("\x89PNG\r\n\x1a\n\0\xff", 10)}) {
    EXPECT_EQ(DecodeBase64(Base64(text)), text);
  }
  const struct {
    const char* text;
    Base64Error::Kind kind;
    std::size_t offset;
  } bad[] = {{"Zg=", Base64Error::Kind::kLength, 3},       {"Z===", Base64Error::Kind::kByte, 1},
             {"Zg=a", Base64Error::Kind::kByte, 2},        {"Zm=v", Base64Error::Kind::kByte, 2},
             {"Zm9v!A==", Base64Error::Kind::kByte, 4},    {"=Zm9", Base64Error::Kind::kByte, 0},
             {"Zm9v\nZg==", Base64Error::Kind::kLength, 9}};
  for (const auto& b : bad) {
    const auto got = DecodeBase64(b.text);
    ASSERT_FALSE(got) << b.text;
    EXPECT_EQ(got.error().kind, b.kind) << b.text;
    EXPECT_EQ(got.error().offset, b.offset) << b.text;
  }
}

}  // namespace
}  // namespace kestru::text
