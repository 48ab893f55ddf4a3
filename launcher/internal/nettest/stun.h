#pragma once

// STUN Binding messages: the request the NAT test sends (optionally with a
// CHANGE-REQUEST) and the parser of a server's success response. The parser
// reads bytes from anywhere on the network, so it never trusts a length.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "launcher/internal/nettest/address.h"

namespace kestru::nettest {

// "host:port" texts. `servers` are the RFC 5780 servers in the order of
// their labels ("stunprotocol", "kestru"); `fallback` are the plain ones
// ("google").
struct StunSettings {
  std::vector<std::string> servers;
  std::vector<std::string> fallback;
  // "ip:port" the gateway search goes to; empty for the SSDP group.
  std::string ssdpAddress;
};

using StunTransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
// CHANGE-REQUEST flags.
inline constexpr std::uint32_t kChangeIp = 0x04;
inline constexpr std::uint32_t kChangePort = 0x02;

struct StunRequest {
  std::vector<std::uint8_t> datagram;
  StunTransactionId id{};
};

// A Binding request with a fresh random transaction id; with a
// CHANGE-REQUEST attribute when `changeFlags` is not 0.
StunRequest stunRequest(std::uint32_t changeFlags);

struct StunResponse {
  UdpEndpoint mapped;
  std::optional<UdpEndpoint> other;   // OTHER-ADDRESS, else CHANGED-ADDRESS
  std::optional<UdpEndpoint> origin;  // RESPONSE-ORIGIN
  UdpEndpoint from;                   // set by the exchange, not the parser
};

// The Binding success response to transaction `id` in `datagram`, or
// "not a matching STUN response" / "no mapped address".
std::expected<StunResponse, std::string> parseStunResponse(std::span<const std::uint8_t> datagram,
                                                           const StunTransactionId& id);

}  // namespace kestru::nettest
