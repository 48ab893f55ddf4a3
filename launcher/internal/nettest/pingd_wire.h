#pragma once

// The relay probe protocol's datagrams: the echo request, the forward
// request, and the replies a relay sends back. Everything is big-endian;
// every request carries a 16-bit id that its reply echoes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace kestru::nettest {

inline constexpr std::uint16_t kPingdPort = 11580;

// The connection's mode: plain echo, or one of the two forward kinds.
inline constexpr std::uint8_t kPlainEcho = 0x00;
inline constexpr std::uint8_t kForwardIcmp = 0xA3;
inline constexpr std::uint8_t kForwardUdp = 0xA7;

// A reader never looks past this many bytes of a datagram.
inline constexpr std::size_t kMaxReplyBytes = 64;

std::array<std::uint8_t, 6> encodeEcho(std::uint16_t id);
std::array<std::uint8_t, 8> encodeForward(std::uint8_t kind, std::uint16_t id,
                                          std::array<std::uint8_t, 4> ipv4);

struct PingdReplyFields {
  std::uint16_t id = 0;
  // What the relay measured itself, in milliseconds; 0 for an echo reply.
  double relayRttMs = 0;
};

// The reply `datagram` carries for a connection in mode `kind`, or none when
// it is not one (other kinds, short datagrams and stray bytes are ignored).
std::optional<PingdReplyFields> parseReply(std::span<const std::uint8_t> datagram,
                                           std::uint8_t kind);

}  // namespace kestru::nettest
