#pragma once

#include <cstdint>
#include <span>

#include "launcher/internal/win/types.h"

namespace kestru::win {

// The system's standard and small icon sizes.
inline constexpr int kStandardIconSize = 32;
inline constexpr int kSmallIconSize = 16;

// An icon from ICO bytes: the image closest to `size` pixels (smaller images
// count double), the higher bit depth on a tie, then the first. `size` < 1
// means the standard icon size. Empty when the data holds no usable image.
Icon IconFromICO(std::span<const std::uint8_t> data, int size);

}  // namespace kestru::win
