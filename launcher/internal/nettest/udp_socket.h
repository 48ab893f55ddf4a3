#pragma once

// The UDP socket that the NAT test's STUN exchange and the gateway search
// talk through, so that their logic runs against answers from memory.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "launcher/internal/ctx/context.h"
#include "launcher/internal/nettest/address.h"

namespace kestru::nettest {

// An unconnected UDP socket on any local port, closed when destroyed.
class UdpSocket {
 public:
  // A real socket of this system.
  static std::expected<std::unique_ptr<UdpSocket>, std::string> Open(bool v6);
  virtual ~UdpSocket() = default;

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

}  // namespace kestru::nettest
