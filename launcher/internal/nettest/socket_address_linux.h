#pragma once

// The Linux socket address of an address and port, for the probes and
// relay connections that open sockets: IPv6 addresses give an AF_INET6
// address, IPv4 ones an AF_INET address.

#include <sys/socket.h>

#include <cstdint>

#include "launcher/internal/nettest/address.h"

namespace kestru::nettest {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

SocketAddress ToSocketAddress(const IpAddress& ip, std::uint16_t port);

}  // namespace kestru::nettest
