#pragma once

// Host and network byte order for the little-endian records.

#include "Morvane/kp/kp.h"

namespace kestru::morvane {

constexpr kp::UINT16 Swap16(kp::UINT16 value) {
  return static_cast<kp::UINT16>(value >> 8 | value << 8);
}
constexpr kp::UINT32 Swap32(kp::UINT32 value) {
  return value >> 24 | (value >> 8 & 0xFF00u) | (value << 8 & 0xFF0000u) | value << 24;
}

}  // namespace kestru::morvane
