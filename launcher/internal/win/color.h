#pragma once

#include <cstdint>
#include <string_view>

namespace kestru::win {

struct Color {
  std::uint32_t Value = 0;  // r + g * 256 + b * 65536
  std::uint8_t R = 0;
  std::uint8_t G = 0;
  std::uint8_t B = 0;
  bool Ok = false;  // whether the text was a colour
};

// A few colour names, "#RRGGBB" or "RRGGBB" (either letter case).
Color ParseColor(std::string_view text);

}  // namespace kestru::win
