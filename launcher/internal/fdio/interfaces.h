#pragma once

// The system's network interfaces as one entry each (the kernel's listing
// has one entry per address): the one listing that connectivity checks and
// the device identity read.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kestru::fdio {

// An IPv4 or IPv6 address assigned to an interface, in network byte order.
struct InterfaceAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
};

struct InterfaceEntry {
  std::string name;
  unsigned flags = 0;                       // IFF_* bits, as the kernel reports them
  std::vector<std::uint8_t> hardware;       // the link-layer address, when it has one
  std::vector<InterfaceAddress> addresses;  // in the kernel's order

  bool hasUnicast() const { return !addresses.empty(); }
};

// In the kernel's order; an error text when the list cannot be read.
std::expected<std::vector<InterfaceEntry>, std::string> ListInterfaces();

}  // namespace kestru::fdio
