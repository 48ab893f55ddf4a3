#pragma once

// One ICMP echo, the way the diagnostics need it: chosen TTL, optional
// do-not-fragment, a fixed payload pattern, and the address of a router that
// reports an expired time-to-live.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "launcher/internal/ctx/context.h"
#include "launcher/internal/nettest/address.h"

namespace kestru::nettest {

// Status numbers of an echo, as the page and the diagnostics know them.
namespace icmpstatus {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kDestNetUnreachable = 11002;
inline constexpr std::uint32_t kDestHostUnreachable = 11003;
inline constexpr std::uint32_t kDestProtUnreachable = 11004;
inline constexpr std::uint32_t kDestPortUnreachable = 11005;
inline constexpr std::uint32_t kPacketTooBig = 11009;
inline constexpr std::uint32_t kTimedOut = 11010;
inline constexpr std::uint32_t kTtlExpiredTransit = 11013;
inline constexpr std::uint32_t kGeneralFailure = 11050;
}  // namespace icmpstatus

struct EchoReply {
  std::uint32_t status = icmpstatus::kTimedOut;
  // Who answered (the target, or a router); none on a timeout.
  std::optional<IpAddress> from;
  // Measured around the exchange on the local clock.
  double elapsedMs = 0;
};

// Byte i of an echo payload: "abcdefghijklmnopqrstuvw" repeated.
inline char echoPayloadByte(std::size_t i) { return static_cast<char>('a' + i % 23); }

// Sends one echo with `size` payload bytes and waits up to `timeout` (at
// least 1 ms, whole milliseconds) for its answer, or until ctx ends. ttl 0 means the default of
// 128. IPv6 targets get the error "unsupported" and nothing is sent.
std::expected<EchoReply, std::string> icmpEcho(const ctx::Context& ctx, const IpAddress& ip,
                                               int size, int ttl, bool dontFragment,
                                               std::chrono::microseconds timeout);

}  // namespace kestru::nettest
