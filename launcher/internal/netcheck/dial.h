#pragma once

// Where a reachability check connects to, and the TCP connect itself.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestru::netcheck {

struct DialTarget {
  std::string host;  // without IPv6 brackets
  std::uint16_t port = 0;

  // "host:port", with brackets around an IPv6 host.
  std::string Address() const;
};

// The server a URL names: its host and its explicit port, else 443 for https
// and 80 for anything else. Nothing for a URL that does not parse, has no
// host, or has a port outside 1..65535.
std::optional<DialTarget> DialTargetOf(std::string_view url);

// One address a host name resolved to, ready for connect().
struct ResolvedAddress {
  int family = AF_UNSPEC;
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Turns a host and port into TCP addresses, blocking for as long as the
// resolver takes. Errors are texts such as "lookup <host>: <reason>".
using Resolver = std::function<std::expected<std::vector<ResolvedAddress>, std::string>(
    const std::string& host, std::uint16_t port)>;

// The system resolver (getaddrinfo).
Resolver SystemResolver();

// Opens a TCP connection to the target within `limit`, name resolution
// included, and closes it again.
std::expected<void, std::string> DialTcp(const DialTarget& target, std::chrono::milliseconds limit,
                                         const Resolver& resolve = SystemResolver());

}  // namespace kestru::netcheck
