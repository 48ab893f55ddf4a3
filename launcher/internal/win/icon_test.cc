#include "launcher/internal/win/icon.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestru::win {
namespace {

struct Image {
  int width;     // 256 is written as 0
  int bitCount;  // directory bit count
  std::vector<std::uint8_t> bytes;
};

void PutLE(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::vector<std::uint8_t> Ico(const std::vector<Image>& images, int type = 1) {
  std::vector<std::uint8_t> out(6 + 16 * images.size());
  PutLE(out, 2, type, 2);
  PutLE(out, 4, images.size(), 2);
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::size_t e = 6 + 16 * i;
    out[e] = static_cast<std::uint8_t>(images[i].width == 256 ? 0 : images[i].width);
    out[e + 1] = out[e];
    PutLE(out, e + 6, images[i].bitCount, 2);
    PutLE(out, e + 8, images[i].bytes.size(), 4);
    PutLE(out, e + 12, out.size(), 4);
    out.insert(out.end(), images[i].bytes.begin(), images[i].bytes.end());
  }
  return out;
}

std::vector<std::uint8_t> Bitmap(int bits) {
  std::vector<std::uint8_t> b(40, 0);
  PutLE(b, 14, bits, 2);
  return b;
}

std::vector<std::uint8_t> Png() {
  return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 0};
}

TEST(IconFromICO, SmallerImagesCountDouble) {
  // For 16 px: 32 px is 16 above, 8 px is 8 below counted double (16), and
  // 12 px is 4 below (8), which beats 24 px at 8 above only by coming first.
  struct Case {
    std::vector<Image> images;
    int want;
  };
  const Case cases[] = {
      {{{32, 32, Bitmap(32)}, {8, 32, Bitmap(32)}}, 32},
      {{{8, 32, Bitmap(32)}, {32, 32, Bitmap(32)}}, 8},
      {{{8, 32, Bitmap(32)}, {32, 32, Bitmap(32)}, {12, 32, Bitmap(32)}}, 12},
      {{{48, 32, Bitmap(32)}, {10, 32, Bitmap(32)}}, 10},  // 32 above vs 12 counted
      {{{8, 24, Bitmap(24)}, {32, 32, Bitmap(32)}}, 32},   // tie: higher bit count
  };
  for (const auto& c : cases) {
    const Icon icon = IconFromICO(Ico(c.images), 16);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->SourceWidth, c.want);
    EXPECT_EQ(icon->Size, 16);
  }
}

TEST(IconFromICO, ReadsBitCountFromPngOrBitmapWhenDirectorySaysZero) {
  // The PNG counts as 32 bits and so beats the 8-bit bitmap of equal size.
  const auto data = Ico({{256, 0, Bitmap(8)}, {256, 0, Png()}});
  const Icon icon = IconFromICO(data, 256);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->BitCount, 32);
  EXPECT_EQ(icon->Data, Png());
}

TEST(IconFromICO, FirstWinsOnFullTieAndDefaultSizeIsStandard) {
  auto first = Bitmap(32);
  first[0] = 1;
  const auto data = Ico({{32, 32, first}, {32, 32, Bitmap(32)}, {48, 32, Bitmap(32)}});
  const Icon icon = IconFromICO(data, 0);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->Size, kStandardIconSize);
  EXPECT_EQ(icon->Data, first);
}

TEST(IconFromICO, RejectsBadDataAndSkipsEntriesOutsideIt) {
  EXPECT_FALSE(IconFromICO(std::vector<std::uint8_t>{0, 0, 1, 0, 1}, 16));
  EXPECT_FALSE(IconFromICO(Ico({{16, 32, Bitmap(32)}}, 2), 16));
  EXPECT_FALSE(IconFromICO(Ico({}), 16));

  // An image running past the end is skipped; the other one is used.
  auto data = Ico({{16, 32, Bitmap(32)}, {48, 32, Bitmap(32)}});
  PutLE(data, 6 + 8, 100000, 4);
  const Icon icon = IconFromICO(data, 16);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->SourceWidth, 48);

  // A directory claiming more entries than fit stops at the data's end.
  auto truncated = Ico({{16, 32, Bitmap(32)}});
  PutLE(truncated, 4, 500, 2);
  EXPECT_TRUE(IconFromICO(truncated, 16));
}

}  // namespace
}  // namespace kestru::win
