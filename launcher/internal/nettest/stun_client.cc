#include "launcher/internal/nettest/stun_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "launcher/internal/fdio/fdio.h"

namespace kestru::nettest {

namespace {

using Clock = std::chrono::steady_clock;

socklen_t toSockaddr(const UdpEndpoint& e, bool v6, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (!v6) {
    auto& sin = reinterpret_cast<sockaddr_in&>(out);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(e.port);
    if (auto b = e.ip.V4Bytes()) std::memcpy(&sin.sin_addr, b->data(), 4);
    return sizeof sin;
  }
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(out);
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(e.port);
  if (e.ip.is_v6()) {
    std::memcpy(&sin6.sin6_addr, e.ip.bytes().data(), 16);
  } else if (auto b = e.ip.V4Bytes()) {
    sin6.sin6_addr.s6_addr[10] = sin6.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&sin6.sin6_addr.s6_addr[12], b->data(), 4);
  }
  return sizeof sin6;
}

UdpEndpoint fromSockaddr(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(s);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &sin.sin_addr, 4);
    return {IpAddress::V4(b), ntohs(sin.sin_port)};
  }
  const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(s);
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), &sin6.sin6_addr, 16);
  return {IpAddress::V6(b), ntohs(sin6.sin6_port)};
}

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

std::expected<std::unique_ptr<StunSocket>, std::string> StunSocket::Open(bool v6) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(fdio::ErrnoText("socket", errno));
  return std::unique_ptr<StunSocket>(new StunSocket(fd, v6));
}

StunSocket::~StunSocket() { ::close(fd_); }

std::expected<void, std::string> StunSocket::SendTo(const UdpEndpoint& to,
                                                    std::span<const std::uint8_t> b) {
  sockaddr_storage addr;
  const socklen_t len = toSockaddr(to, v6_, addr);
  if (::sendto(fd_, b.data(), b.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len) <
      0) {
    return std::unexpected(fdio::ErrnoText("sendto", errno));
  }
  return {};
}

std::optional<StunSocket::Datagram> StunSocket::ReceiveUntil(const ctx::Context& ctx,
                                                             Clock::time_point until,
                                                             std::span<std::uint8_t> buffer) {
  while (!ctx.Done()) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return std::nullopt;
    // Short polls, so that an ended context stops the wait soon.
    const auto slice = std::min<Clock::duration>(left, std::chrono::milliseconds(50));
    pollfd p{fd_, POLLIN, 0};
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    if (::poll(&p, 1, ms) <= 0) continue;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) continue;  // an ICMP error from an earlier send, or nothing after all
    return Datagram{static_cast<std::size_t>(n), fromSockaddr(from)};
  }
  return std::nullopt;
}

std::expected<StunResponse, std::string> stunExchange(const ctx::Context& ctx, StunSocket& socket,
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

std::expected<UdpEndpoint, std::string> stunQuery(const ctx::Context& ctx, StunSocket& socket,
                                                  const UdpEndpoint& server) {
  auto r = stunExchange(ctx, socket, server, 0);
  if (!r) return std::unexpected(r.error());
  return r->mapped;
}

}  // namespace kestru::nettest
