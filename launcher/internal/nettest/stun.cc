#include "launcher/internal/nettest/stun.h"

#include <openssl/rand.h>

#include <random>

namespace kestru::nettest {

namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kChangeRequest = 0x0003;
constexpr std::uint16_t kChangedAddress = 0x0005;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint16_t kResponseOrigin = 0x802B;
constexpr std::uint16_t kOtherAddress = 0x802C;
constexpr std::size_t kHeader = 20;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{get16(b, at)} << 16 | get16(b, at + 2);
}

// An address attribute's value; with `xorKey` (cookie then transaction id)
// the XOR form.
std::optional<UdpEndpoint> readAddress(std::span<const std::uint8_t> v,
                                       const std::uint8_t* xorKey) {
  if (v.size() < 4) return std::nullopt;
  const std::uint8_t family = v[1];
  std::uint16_t port = get16(v, 2);
  if (xorKey != nullptr) port ^= static_cast<std::uint16_t>(xorKey[0] << 8 | xorKey[1]);
  if (family == 1 && v.size() >= 8) {
    std::array<std::uint8_t, 4> b;
    for (std::size_t i = 0; i < 4; ++i) b[i] = v[4 + i] ^ (xorKey ? xorKey[i] : 0);
    return UdpEndpoint{IpAddress::V4(b), port};
  }
  if (family == 2 && v.size() >= 20) {
    std::array<std::uint8_t, 16> b;
    for (std::size_t i = 0; i < 16; ++i) b[i] = v[4 + i] ^ (xorKey ? xorKey[i] : 0);
    return UdpEndpoint{IpAddress::V6(b), port};
  }
  return std::nullopt;
}

}  // namespace

StunRequest stunRequest(std::uint32_t changeFlags) {
  StunRequest r;
  if (RAND_bytes(r.id.data(), static_cast<int>(r.id.size())) != 1) {
    // The system's generator is the next best secure source.
    std::random_device dev;
    for (auto& b : r.id) b = static_cast<std::uint8_t>(dev());
  }
  put16(r.datagram, kBindingRequest);
  put16(r.datagram, changeFlags != 0 ? 8 : 0);
  put32(r.datagram, kStunMagicCookie);
  r.datagram.insert(r.datagram.end(), r.id.begin(), r.id.end());
  if (changeFlags != 0) {
    put16(r.datagram, kChangeRequest);
    put16(r.datagram, 4);
    put32(r.datagram, changeFlags);
  }
  return r;
}

std::expected<StunResponse, std::string> parseStunResponse(std::span<const std::uint8_t> d,
                                                           const StunTransactionId& id) {
  if (d.size() < kHeader || get16(d, 0) != kBindingSuccess || get32(d, 4) != kStunMagicCookie ||
      !std::equal(id.begin(), id.end(), d.begin() + 8)) {
    return std::unexpected(std::string("not a matching STUN response"));
  }
  std::uint8_t key[16];
  for (std::size_t i = 0; i < 16; ++i) key[i] = d[4 + i];  // cookie, then transaction id

  const std::size_t end = kHeader + std::min<std::size_t>(get16(d, 2), d.size() - kHeader);
  std::optional<UdpEndpoint> xorMapped, mapped, other, changed, origin;
  std::size_t at = kHeader;
  while (at + 4 <= end) {
    const std::uint16_t type = get16(d, at);
    const std::size_t len = get16(d, at + 2);
    if (at + 4 + len > end) break;
    const auto value = d.subspan(at + 4, len);
    switch (type) {
      case kXorMappedAddress:
        xorMapped = readAddress(value, key);
        break;
      case kMappedAddress:
        mapped = readAddress(value, nullptr);
        break;
      case kOtherAddress:
        other = readAddress(value, nullptr);
        break;
      case kChangedAddress:
        changed = readAddress(value, nullptr);
        break;
      case kResponseOrigin:
        origin = readAddress(value, nullptr);
        break;
      default:
        break;
    }
    at += 4 + (len + 3) / 4 * 4;
  }
  const auto& chosen = xorMapped ? xorMapped : mapped;
  if (!chosen) return std::unexpected(std::string("no mapped address"));
  StunResponse r;
  r.mapped = *chosen;
  r.other = other ? other : changed;
  r.origin = origin;
  return r;
}

}  // namespace kestru::nettest
