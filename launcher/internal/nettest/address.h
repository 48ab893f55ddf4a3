#pragma once

// An IPv4 or IPv6 address as plain bytes, so that the diagnostics' logic
// stays free of socket types.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestru::nettest {

class IpAddress {
 public:
  IpAddress() = default;
  static IpAddress V4(std::array<std::uint8_t, 4> bytes);
  static IpAddress V6(std::array<std::uint8_t, 16> bytes);
  // A textual IPv4 or IPv6 address (no brackets, no zone); none otherwise.
  static std::optional<IpAddress> Parse(std::string_view text);

  bool is_v6() const { return v6_; }
  // IPv4, or an IPv4-mapped IPv6 address.
  bool IsV4() const;
  // The IPv4 form of an IPv4 or IPv4-mapped address.
  std::optional<std::array<std::uint8_t, 4>> V4Bytes() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  std::string String() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  // IPv4 addresses use the first four bytes.
  std::array<std::uint8_t, 16> bytes_{};
  bool v6_ = false;
};

// An address and UDP port; its text puts an IPv6 address in brackets.
struct UdpEndpoint {
  IpAddress ip;
  std::uint16_t port = 0;
  friend bool operator==(const UdpEndpoint&, const UdpEndpoint&) = default;
  std::string String() const;
};

}  // namespace kestru::nettest
