#pragma once

// Where a reachability check connects to, and the TCP connect itself.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

// Opens a TCP connection to the target within `limit` (name resolution
// included where the resolver allows) and closes it again.
std::expected<void, std::string> DialTcp(const DialTarget& target, std::chrono::milliseconds limit);

}  // namespace kestru::netcheck
