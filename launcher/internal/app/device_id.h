#pragma once

// The machine's device id for support uploads when the controller has not
// given one: the SHA-256 of the hardware address of the first physical
// Ethernet or wireless adapter.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kestru::app {

struct Adapter {
  std::uint32_t index = 0;
  std::vector<std::uint8_t> hardware;
  int type = 0;  // 6 Ethernet, 71 IEEE 802.11 wireless, anything else ignored
  std::string description;
  bool hasUnicast = false;
};

inline constexpr int kAdapterEthernet = 6;
inline constexpr int kAdapterWireless = 71;

// Lists the system's adapters; an error when the list cannot be read.
class AdapterSource {
 public:
  virtual ~AdapterSource() = default;
  virtual std::expected<std::vector<Adapter>, std::string> List() const = 0;
};

// Linux: getifaddrs for addresses and hardware, /sys/class/net for the kind.
// The description is the interface name and driver, with "virtual" for
// software-only interfaces, so the usual filters apply.
class SystemAdapters : public AdapterSource {
 public:
  std::expected<std::vector<Adapter>, std::string> List() const override;
};

// "aa:bb:cc:dd:ee:ff" of the qualifying adapter with the smallest index, or
// empty when none qualifies.
std::string ChosenHardwareAddress(const std::vector<Adapter>& adapters);

// The device id: 64 lower-case hex digits, or empty when the adapters cannot
// be listed.
std::string FallbackDeviceID(const AdapterSource& source);

std::string Sha256Hex(std::string_view text);

}  // namespace kestru::app
