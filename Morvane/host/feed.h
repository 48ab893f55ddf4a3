#pragma once

// The simulated filtering engine fed from outside: a test submits one
// connection attempt or packet as the classify call's fields and bytes and
// gets back the classify result, any rewritten connect request and every
// packet injected meanwhile. The frames are described in Morvane/README.md.
//
// Submission: `u32 kind, u32 body length`, then the body. Reply: `u32 status,
// u32 body length`, then the body (empty unless the status is 0).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Morvane/sim/sim.h"

namespace kestru::morvane::host {

constexpr std::uint32_t kFeedConnect = 1;
constexpr std::uint32_t kFeedDatagram = 2;
constexpr std::uint32_t kFeedInbound = 3;
constexpr std::size_t kFeedHeaderBytes = 8;

// Flags of a connect submission.
constexpr std::uint32_t kFeedHasProcessId = 1u << 0;
constexpr std::uint32_t kFeedRedirectedByThisDriver = 1u << 1;
constexpr std::uint32_t kFeedRedirectedByAnother = 1u << 2;
// Flag of a packet submission.
constexpr std::uint32_t kFeedInjectedByThisDriver = 1u << 0;

struct FeedHeader {
  std::uint32_t kind;
  std::uint32_t length;
};
std::optional<FeedHeader> ParseFeedHeader(std::span<const std::uint8_t> bytes);

// Runs one submission through `machine`'s engine and encodes the whole reply
// frame; a malformed body answers STATUS_INVALID_PARAMETER.
std::vector<std::uint8_t> Feed(sim::Machine& machine, std::uint32_t kind,
                               std::span<const std::uint8_t> body);

}  // namespace kestru::morvane::host
