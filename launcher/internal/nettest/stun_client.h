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
#include "launcher/internal/nettest/udp_socket.h"

namespace kestru::nettest {

// Each send waits this long for an answer; three sends in all.
inline constexpr std::chrono::milliseconds kStunWindow{700};
inline constexpr int kStunSends = 3;

// One Binding request to `server`, resent up to three times. Without change
// flags only an answer from the server's exact address counts; with them an
// answer from anywhere does. `From` of the answer is where it came from.
std::expected<StunResponse, std::string> stunExchange(const ctx::Context& ctx, UdpSocket& socket,
                                                      const UdpEndpoint& server,
                                                      std::uint32_t changeFlags);

// The mapped address of a plain exchange.
std::expected<UdpEndpoint, std::string> stunQuery(const ctx::Context& ctx, UdpSocket& socket,
                                                  const UdpEndpoint& server);

}  // namespace kestru::nettest
