#pragma once

// The "udpEcho" diagnostic: a steady stream of small echo requests to one
// relay's probe service at a fixed rate, the way game traffic flows, with
// loss, duplication, reordering, late replies, the longest silence and a
// per-second breakdown.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "launcher/internal/ctx/context.h"
#include "launcher/internal/nettest/datagram_link.h"
#include "launcher/internal/nettest/echo_book.h"

namespace kestru::nettest {

class Service;

struct UDPEchoOpts {
  std::int64_t ratePerSec = 0;
  std::int64_t seconds = 0;
  // Accepted for the page's sake; every datagram is the 6-byte request.
  std::int64_t size = 0;
};

// Decodes the page's options object (member names in any letter case).
std::expected<void, std::string> DecodeJson(const nlohmann::json& in, UDPEchoOpts& out);

// The send loop: datagram i at start + i × interval (a late send does not
// shift the later ones), its slot recorded under `mu` just before it leaves
// on `link`. Stops early when ctx ends.
void sendEchoes(const ctx::Context& ctx, DatagramLink& link, EchoBook& book, std::mutex& mu,
                std::int64_t n, std::chrono::nanoseconds interval);

// Opens the link to the relay; tests hand in one without a network.
using LinkOpener = std::function<std::expected<std::unique_ptr<DatagramLink>, std::string>(
    const PingdEndpoint& to)>;

UDPEchoResult UDPEcho(Service& s, const std::string& requestId, const std::string& server,
                      const UDPEchoOpts& opts, const LinkOpener& open = dialDatagramLink);

}  // namespace kestru::nettest
