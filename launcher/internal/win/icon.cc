#include "launcher/internal/win/icon.h"

#include <array>
#include <limits>
#include <memory>
#include <optional>

namespace kestru::win {
namespace {

constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kEntrySize = 16;
constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::uint16_t U16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}

std::uint32_t U32(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint32_t>(d[at]) | (static_cast<std::uint32_t>(d[at + 1]) << 8) |
         (static_cast<std::uint32_t>(d[at + 2]) << 16) |
         (static_cast<std::uint32_t>(d[at + 3]) << 24);
}

struct Candidate {
  int width = 0;
  int bitCount = 0;
  std::uint64_t distance = 0;
  std::size_t offset = 0;
  std::size_t length = 0;
};

// A bit count of 0 in the directory is read from the image itself.
int ImageBitCount(std::span<const std::uint8_t> image) {
  if (image.size() >= kPngSignature.size() &&
      std::equal(kPngSignature.begin(), kPngSignature.end(), image.begin())) {
    return 32;
  }
  if (image.size() >= 16) return U16(image, 14);
  return 0;
}

std::optional<Candidate> ReadEntry(std::span<const std::uint8_t> data, std::size_t at, int size) {
  Candidate c;
  c.width = data[at] == 0 ? 256 : data[at];
  c.bitCount = U16(data, at + 6);
  const std::uint64_t length = U32(data, at + 8);
  const std::uint64_t offset = U32(data, at + 12);
  if (offset + length > data.size()) return std::nullopt;
  c.offset = static_cast<std::size_t>(offset);
  c.length = static_cast<std::size_t>(length);
  c.distance = c.width >= size ? static_cast<std::uint64_t>(c.width - size)
                               : static_cast<std::uint64_t>(size - c.width) * 2;
  if (c.bitCount == 0) c.bitCount = ImageBitCount(data.subspan(c.offset, c.length));
  return c;
}

bool Better(const Candidate& a, const Candidate& best) {
  if (a.distance != best.distance) return a.distance < best.distance;
  return a.bitCount > best.bitCount;
}

}  // namespace

Icon IconFromICO(std::span<const std::uint8_t> data, int size) {
  if (data.size() < kHeaderSize || U16(data, 2) != 1) return nullptr;
  if (size < 1) size = kStandardIconSize;
  const std::size_t count = U16(data, 4);
  std::optional<Candidate> best;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kHeaderSize + i * kEntrySize;
    if (at + kEntrySize > data.size()) break;
    const auto candidate = ReadEntry(data, at, size);
    if (candidate && (!best || Better(*candidate, *best))) best = candidate;
  }
  if (!best) return nullptr;
  auto icon = std::make_shared<IconImage>();
  icon->Size = size;
  icon->SourceWidth = best->width;
  icon->BitCount = best->bitCount;
  const auto image = data.subspan(best->offset, best->length);
  icon->Data.assign(image.begin(), image.end());
  return icon;
}

}  // namespace kestru::win
