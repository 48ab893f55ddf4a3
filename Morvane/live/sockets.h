#pragma once

// Which process owns the socket a packet leaves from, found the way the
// system's own tools find it: the socket's inode from the protocol's table
// under /proc/net, then the process holding a descriptor to that inode.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestru::morvane::live {

struct SocketOwner {
  pid_t pid = 0;
  std::string executable;  // the program's path, as the kernel resolved it
};

struct SocketKey {
  std::uint8_t protocol = 0;       // 6 or 17
  std::uint32_t localAddress = 0;  // network order
  std::uint16_t localPort = 0;     // host order
  std::uint32_t remoteAddress = 0;
  std::uint16_t remotePort = 0;
};

// The inode of the socket in one /proc/net/tcp or /proc/net/udp table that
// `key` leaves from: an exact match first, else one bound to any address or
// not connected. Zero when none.
std::uint64_t SocketInode(std::string_view table, const SocketKey& key);

std::optional<SocketOwner> FindSocketOwner(const SocketKey& key);

// The application id the connect layer carries: the path with backslashes,
// UTF-16LE, zero-ended.
std::vector<std::uint8_t> ApplicationId(std::string_view path);

}  // namespace kestru::morvane::live
