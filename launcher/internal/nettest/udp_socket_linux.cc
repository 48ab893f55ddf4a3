// The diagnostics' UDP socket on Linux: an unconnected UDP socket that waits
// for answers in short polls so that an ended context stops it soon.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "launcher/internal/fdio/fdio.h"
#include "launcher/internal/nettest/udp_socket.h"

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

class LinuxUdpSocket final : public UdpSocket {
 public:
  LinuxUdpSocket(fdio::UniqueFd fd, bool v6) : fd_(std::move(fd)), v6_(v6) {}

  std::expected<void, std::string> SendTo(const UdpEndpoint& to,
                                          std::span<const std::uint8_t> b) override {
    sockaddr_storage addr;
    const socklen_t len = toSockaddr(to, v6_, addr);
    if (::sendto(fd_.get(), b.data(), b.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                 len) < 0) {
      return std::unexpected(fdio::ErrnoText("sendto", errno));
    }
    return {};
  }

  std::optional<Datagram> ReceiveUntil(const ctx::Context& ctx, Clock::time_point until,
                                       std::span<std::uint8_t> buffer) override {
    while (!ctx.Done()) {
      const auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) return std::nullopt;
      // Short polls, so that an ended context stops the wait soon.
      const auto slice = std::min<Clock::duration>(left, std::chrono::milliseconds(50));
      pollfd p{fd_.get(), POLLIN, 0};
      const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
      if (::poll(&p, 1, ms) <= 0) continue;
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) continue;  // an ICMP error from an earlier send, or nothing after all
      return Datagram{static_cast<std::size_t>(n), fromSockaddr(from)};
    }
    return std::nullopt;
  }

 private:
  fdio::UniqueFd fd_;
  bool v6_;
};

}  // namespace

std::expected<std::unique_ptr<UdpSocket>, std::string> UdpSocket::Open(bool v6) {
  fdio::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return std::unexpected(fdio::ErrnoText("socket", errno));
  return std::make_unique<LinuxUdpSocket>(std::move(fd), v6);
}

}  // namespace kestru::nettest
