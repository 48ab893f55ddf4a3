#include "launcher/internal/nettest/address.h"

#include <arpa/inet.h>

#include <algorithm>

namespace kestru::nettest {

namespace {
constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

IpAddress IpAddress::V4(std::array<std::uint8_t, 4> bytes) {
  IpAddress a;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  return a;
}

IpAddress IpAddress::V6(std::array<std::uint8_t, 16> bytes) {
  IpAddress a;
  a.bytes_ = bytes;
  a.v6_ = true;
  return a;
}

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  const std::string s(text);
  std::array<std::uint8_t, 16> buffer{};
  if (::inet_pton(AF_INET, s.c_str(), buffer.data()) == 1) {
    return V4({buffer[0], buffer[1], buffer[2], buffer[3]});
  }
  if (::inet_pton(AF_INET6, s.c_str(), buffer.data()) == 1) return V6(buffer);
  return std::nullopt;
}

bool IpAddress::IsV4() const {
  return !v6_ || std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes_.begin());
}

std::optional<std::array<std::uint8_t, 4>> IpAddress::V4Bytes() const {
  if (!IsV4()) return std::nullopt;
  const std::size_t at = v6_ ? 12 : 0;
  return std::array<std::uint8_t, 4>{bytes_[at], bytes_[at + 1], bytes_[at + 2], bytes_[at + 3]};
}

std::string IpAddress::String() const {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_.data(), text, sizeof text);
  return text;
}

std::string UdpEndpoint::String() const {
  return ip.is_v6() ? "[" + ip.String() + "]:" + std::to_string(port)
                    : ip.String() + ":" + std::to_string(port);
}

}  // namespace kestru::nettest
