#pragma once

// A full PNG decode for tests (8-bit RGB or RGBA, no interlace): chunk CRCs
// checked, the image data inflated to exactly its rows, every row's filter
// undone. Tests use it to prove an image is whole and to look at its pixels.

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestru::brand::testing {

inline std::uint32_t BE32(std::string_view d, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(d[at + i]);
  return v;
}

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // rows top-down, 4 bytes a pixel

  const std::uint8_t* At(int x, int y) const {
    return &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
  }
  int OpaquePixels() const {
    int n = 0;
    for (std::size_t i = 3; i < rgba.size(); i += 4) n += rgba[i] != 0;
    return n;
  }
};

inline std::uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

inline std::expected<Image, std::string> DecodePng(std::string_view png) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (!png.starts_with(kSignature)) return std::unexpected("no PNG signature");
  Image image;
  std::size_t channels = 0;
  std::string compressed;
  for (std::size_t at = kSignature.size();;) {
    if (at + 12 > png.size()) return std::unexpected("truncated chunk");
    const std::uint32_t length = BE32(png, at);
    if (length > png.size() - at - 12) return std::unexpected("chunk runs past the end");
    const std::string_view type = png.substr(at + 4, 4);
    const std::string_view data = png.substr(at + 8, length);
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), length + 4);
    if (crc != BE32(png, at + 8 + length))
      return std::unexpected("bad CRC in " + std::string(type));
    at += 12 + length;
    if (type == "IEND") break;
    if (type == "IDAT") {
      compressed += data;
    } else if (type == "IHDR") {
      if (length != 13) return std::unexpected("bad IHDR");
      image.width = static_cast<int>(BE32(data, 0));
      image.height = static_cast<int>(BE32(data, 4));
      const int depth = static_cast<std::uint8_t>(data[8]),
                color = static_cast<std::uint8_t>(data[9]);
      channels = color == 6 ? 4 : color == 2 ? 3 : 0;
      if (depth != 8 || channels == 0 || data.substr(10, 3) != std::string_view("\0\0\0", 3)) {
        return std::unexpected("not 8-bit RGB or RGBA without interlace");
      }
    }
  }
  if (image.width <= 0 || image.height <= 0 || channels == 0) return std::unexpected("no IHDR");
  const std::size_t stride = static_cast<std::size_t>(image.width) * channels;
  // One spare byte shows data beyond the last row.
  std::vector<std::uint8_t> raw((stride + 1) * image.height + 1);
  uLongf rawSize = raw.size();
  if (uncompress(raw.data(), &rawSize, reinterpret_cast<const Bytef*>(compressed.data()),
                 compressed.size()) != Z_OK) {
    return std::unexpected("image data does not inflate");
  }
  if (rawSize != raw.size() - 1) return std::unexpected("image data has the wrong length");
  std::vector<std::uint8_t> rows(stride * image.height);
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    const std::uint8_t* in = &raw[y * (stride + 1) + 1];
    std::uint8_t* out = &rows[y * stride];
    const std::uint8_t* up = y > 0 ? out - stride : nullptr;
    for (std::size_t x = 0; x < stride; ++x) {
      const int a = x >= channels ? out[x - channels] : 0;
      const int b = up ? up[x] : 0;
      const int c = x >= channels && up ? up[x - channels] : 0;
      switch (filter) {
        case 0:
          out[x] = in[x];
          break;
        case 1:
          out[x] = static_cast<std::uint8_t>(in[x] + a);
          break;
        case 2:
          out[x] = static_cast<std::uint8_t>(in[x] + b);
          break;
        case 3:
          out[x] = static_cast<std::uint8_t>(in[x] + (a + b) / 2);
          break;
        case 4:
          out[x] = static_cast<std::uint8_t>(in[x] + Paeth(a, b, c));
          break;
        default:
          return std::unexpected("unknown row filter");
      }
    }
  }
  image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  for (std::size_t p = 0; p < static_cast<std::size_t>(image.width) * image.height; ++p) {
    for (std::size_t c = 0; c < 4; ++c) {
      image.rgba[p * 4 + c] = c < channels ? rows[p * channels + c] : 255;
    }
  }
  return image;
}

}  // namespace kestru::brand::testing
