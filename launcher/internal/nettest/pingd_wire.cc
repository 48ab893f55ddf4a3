#include "launcher/internal/nettest/pingd_wire.h"

namespace kestru::nettest {
namespace {

constexpr std::uint8_t kEchoReply = 0xA0;

std::uint16_t Read16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t Read32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | std::uint32_t{b[at + 3]};
}

}  // namespace

std::array<std::uint8_t, 6> encodeEcho(std::uint16_t id) {
  return {
      0xA0, 0xB0, 0x02, 0x00, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
}

std::array<std::uint8_t, 8> encodeForward(std::uint8_t kind, std::uint16_t id,
                                          std::array<std::uint8_t, 4> ipv4) {
  return {kind,
          0x40,
          static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id),
          ipv4[0],
          ipv4[1],
          ipv4[2],
          ipv4[3]};
}

std::optional<PingdReplyFields> parseReply(std::span<const std::uint8_t> datagram,
                                           std::uint8_t kind) {
  const auto d = datagram.first(std::min(datagram.size(), kMaxReplyBytes));
  if (d.empty()) return std::nullopt;
  if (kind == kPlainEcho) {
    if (d.size() < 6 || d[0] != kEchoReply) return std::nullopt;
    return PingdReplyFields{Read16(d, 4), 0};
  }
  if (d[0] == kind && d.size() >= 16) {
    return PingdReplyFields{Read16(d, 2), Read32(d, 8) / 1000.0};
  }
  // The short form marks itself with the kind byte one below the request's.
  if (d[0] == static_cast<std::uint8_t>(kind - 1) && d.size() >= 12) {
    return PingdReplyFields{Read16(d, 2), static_cast<double>(Read16(d, 6))};
  }
  return std::nullopt;
}

}  // namespace kestru::nettest
