#include "launcher/internal/nettest/stun_client.h"

#include <algorithm>

namespace kestru::nettest {

namespace {

using Clock = std::chrono::steady_clock;

// Same address (an IPv4-mapped form equals its IPv4 one) and port.
bool sameEndpoint(const UdpEndpoint& a, const UdpEndpoint& b) {
  if (a.port != b.port) return false;
  const auto a4 = a.ip.V4Bytes(), b4 = b.ip.V4Bytes();
  if (a4 || b4) return a4 == b4;
  return a.ip == b.ip;
}

std::string contextError(const ctx::Context& ctx) {
  return ctx.Err() == ctx::Cause::kDeadlineExceeded ? "context deadline exceeded"
                                                    : "context canceled";
}

}  // namespace

std::expected<StunResponse, std::string> stunExchange(const ctx::Context& ctx, UdpSocket& socket,
                                                      const UdpEndpoint& server,
                                                      std::uint32_t changeFlags) {
  const StunRequest request = stunRequest(changeFlags);
  std::array<std::uint8_t, 1500> buffer;
  for (int send = 0; send < kStunSends; ++send) {
    if (ctx.Done()) return std::unexpected(contextError(ctx));
    if (auto sent = socket.SendTo(server, request.datagram); !sent) {
      return std::unexpected(sent.error());
    }
    const auto until = Clock::now() + kStunWindow;
    while (auto got = socket.ReceiveUntil(ctx, until, buffer)) {
      if (changeFlags == 0 && !sameEndpoint(got->from, server)) continue;
      auto parsed = parseStunResponse(std::span(buffer.data(), got->size), request.id);
      if (!parsed) continue;
      parsed->from = got->from;
      return *parsed;
    }
  }
  if (ctx.Done()) return std::unexpected(contextError(ctx));
  return std::unexpected(std::string("no STUN response"));
}

std::expected<UdpEndpoint, std::string> stunQuery(const ctx::Context& ctx, UdpSocket& socket,
                                                  const UdpEndpoint& server) {
  auto r = stunExchange(ctx, socket, server, 0);
  if (!r) return std::unexpected(r.error());
  return r->mapped;
}

}  // namespace kestru::nettest
