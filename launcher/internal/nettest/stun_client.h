#pragma once

// The STUN side of the NAT test: a UDP socket of its own, one Binding
// exchange with its retries and source checks, and the RFC 5780 behaviour
// discovery built on it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "launcher/internal/ctx/context.h"
#include "launcher/internal/nettest/stun.h"

namespace kestru::nettest {

// An unconnected UDP socket on any local port, closed when destroyed. The
// exchange below sees only this, so tests can answer from memory.
class StunSocket {
 public:
  // A real socket of this system.
  static std::expected<std::unique_ptr<StunSocket>, std::string> Open(bool v6);
  virtual ~StunSocket() = default;

  virtual std::expected<void, std::string> SendTo(const UdpEndpoint& to,
                                                  std::span<const std::uint8_t> b) = 0;
  struct Datagram {
    std::size_t size = 0;
    UdpEndpoint from;
  };
  // The next datagram before `until` (or before ctx ends); none on either.
  virtual std::optional<Datagram> ReceiveUntil(const ctx::Context& ctx,
                                               std::chrono::steady_clock::time_point until,
                                               std::span<std::uint8_t> buffer) = 0;
};

// Each send waits this long for an answer; three sends in all.
inline constexpr std::chrono::milliseconds kStunWindow{700};
inline constexpr int kStunSends = 3;

// One Binding request to `server`, resent up to three times. Without change
// flags only an answer from the server's exact address counts; with them an
// answer from anywhere does. `From` of the answer is where it came from.
std::expected<StunResponse, std::string> stunExchange(const ctx::Context& ctx, StunSocket& socket,
                                                      const UdpEndpoint& server,
                                                      std::uint32_t changeFlags);

// The mapped address of a plain exchange.
std::expected<UdpEndpoint, std::string> stunQuery(const ctx::Context& ctx, StunSocket& socket,
                                                  const UdpEndpoint& server);

}  // namespace kestru::nettest
