#pragma once

// TCP and UDP probes: a host counts as answering when it completes a
// connection or a reply, and also when it refuses one (it is there, the port
// is closed).

#include <chrono>
#include <cstdint>
#include <system_error>

#include "launcher/internal/ctx/context.h"
#include "launcher/internal/nettest/address.h"
#include "launcher/internal/nettest/schedule.h"

namespace kestru::nettest {

// A TCP connect within `timeout`; the RTT is the time until it finished or
// failed.
ProbeOutcome tcpProbe(const ctx::Context& ctx, const IpAddress& ip, std::uint16_t port,
                      std::chrono::microseconds timeout);

// One empty datagram and one reply of up to 1500 bytes within `timeout` (or
// the context's deadline when earlier).
ProbeOutcome udpProbe(const ctx::Context& ctx, const IpAddress& ip, std::uint16_t port,
                      std::chrono::microseconds timeout);

// True for a refused or reset connection.
bool isRefused(const std::error_code& error);

}  // namespace kestru::nettest
