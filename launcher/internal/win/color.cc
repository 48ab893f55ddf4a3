#include "launcher/internal/win/color.h"

#include <array>
#include <string>
#include <utility>

#include "launcher/internal/text/text.h"

namespace kestru::win {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kNamedColors{{
    {"black", "000000"},
    {"white", "FFFFFF"},
    {"gray", "808080"},
    {"grey", "808080"},
    {"darkgray", "A9A9A9"},
    {"lightgray", "D3D3D3"},
    {"silver", "C0C0C0"},
    {"red", "FF0000"},
    {"green", "008000"},
    {"blue", "0000FF"},
    {"navy", "000080"},
    {"teal", "008080"},
    {"orange", "FFA500"},
    {"yellow", "FFFF00"},
    {"purple", "800080"},
}};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Color ParseColor(std::string_view text) {
  std::string_view digits = text::TrimSpace(text);
  const std::string lowered = text::ToLower(digits);
  for (const auto& [name, hex] : kNamedColors) {
    if (lowered == name) {
      digits = hex;
      break;
    }
  }
  if (digits.size() >= 2 && digits.front() == '#') digits.remove_prefix(1);
  if (digits.size() != 6) return {};
  std::array<std::uint8_t, 3> parts{};
  for (std::size_t i = 0; i < 3; ++i) {
    const int hi = HexDigit(digits[2 * i]);
    const int lo = HexDigit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return {};
    parts[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  Color c;
  c.R = parts[0];
  c.G = parts[1];
  c.B = parts[2];
  c.Value = c.R + c.G * 256u + c.B * 65536u;
  c.Ok = true;
  return c;
}

}  // namespace kestru::win
