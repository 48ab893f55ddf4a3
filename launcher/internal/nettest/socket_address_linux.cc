#include "launcher/internal/nettest/socket_address_linux.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace kestru::nettest {

SocketAddress ToSocketAddress(const IpAddress& ip, std::uint16_t port) {
  SocketAddress out;
  if (ip.is_v6()) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, ip.bytes().data(), 16);
    out.length = sizeof(sockaddr_in6);
    out.family = AF_INET6;
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, ip.bytes().data(), 4);
    out.length = sizeof(sockaddr_in);
  }
  return out;
}

}  // namespace kestru::nettest
