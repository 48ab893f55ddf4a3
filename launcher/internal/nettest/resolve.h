#pragma once

// Turning a target as the page wrote it into one address: an address
// literal, a relay short name, or a host name for the system resolver.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/internal/ctx/context.h"
#include "launcher/internal/nettest/address.h"

namespace kestru::nettest {

// Relay short names, answered from the node directory.
class RelayNames {
 public:
  virtual ~RelayNames() = default;
  // The relay's address, or why there is none (unknown name, directory
  // unavailable).
  virtual std::expected<IpAddress, std::string> Lookup(const ctx::Context& ctx,
                                                       std::string_view shortName) = 0;
};

// Resolves a host name for both address families within `limit`; the
// answer in the resolver's order, or its error text.
using NameResolver = std::function<std::expected<std::vector<IpAddress>, std::string>(
    const ctx::Context& ctx, const std::string& name, std::chrono::milliseconds limit)>;

// getaddrinfo, abandoned (never blocking the caller) when the limit passes
// or ctx ends.
NameResolver SystemResolver();

// How long the system resolver may take for one target.
inline constexpr std::chrono::milliseconds kResolveLimit{5000};

// 1–32 ASCII letters, digits, "-" or "_".
bool looksLikeShortName(std::string_view target);

// An address literal as it is; a short name through `names` (when given),
// falling back to `system` on any failure; otherwise `system`, preferring
// the first IPv4 address of its answer.
std::expected<IpAddress, std::string> resolve(const ctx::Context& ctx, const std::string& target,
                                              RelayNames* names,
                                              const NameResolver& system = SystemResolver());

}  // namespace kestru::nettest
