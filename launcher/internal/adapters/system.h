#pragma once

// The system seam under the adapter inventory and the power settings: the
// adapter list, the interface table, the best route, the registry, the
// filtering-platform listing, Wi-Fi, power and starting a program. The
// inventory's logic sits above it and sees only these types, so another
// platform's implementation can sit beside the Linux one. Interface types
// use the numbering of the system's interface-type registry (6 Ethernet,
// 71 IEEE 802.11, 24 software loopback, ...).

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/internal/nettest/address.h"

namespace kestru::adapters {

namespace iftype {
inline constexpr std::uint32_t kOther = 1;
inline constexpr std::uint32_t kEthernet = 6;
inline constexpr std::uint32_t kPPP = 23;
inline constexpr std::uint32_t kLoopback = 24;
inline constexpr std::uint32_t kPropVirtual = 53;
inline constexpr std::uint32_t kWiFi = 71;
inline constexpr std::uint32_t kTunnel = 131;
inline constexpr std::uint32_t kMobileGsm = 243;
inline constexpr std::uint32_t kMobileCdma = 244;
}  // namespace iftype

// One entry of the system's adapter list.
struct NetAdapter {
  std::uint32_t index = 0;
  std::string guid;  // "{xxxxxxxx-...}", any case
  std::string friendlyName;
  std::string description;
  std::uint32_t ifType = iftype::kOther;
  bool up = false;
  std::uint32_t mtu = 0;
  std::uint64_t txLinkSpeed = 0;  // bits per second; 0 or all ones: unknown
  std::vector<nettest::IpAddress> unicast;
  // Driver facts the system itself reports (used when the registry has
  // none for this adapter).
  std::string driverName;
  std::string driverVersion;
};

struct AdapterCounters {
  std::uint64_t rxPackets = 0, txPackets = 0, rxErrors = 0, txErrors = 0, rxDiscards = 0,
                txDiscards = 0;
  friend bool operator==(const AdapterCounters&, const AdapterCounters&) = default;
};

// One row of the interface table.
struct IfRow {
  std::uint32_t index = 0;
  std::string description;
  bool filterInterface = false;
  AdapterCounters counters;
};

struct AdapterWiFi {
  int signalPct = 0;
  std::string band;  // "2.4", "5", "6" or empty
  int channel = 0;
  std::string phy;  // "a" ... "be" or empty
  int rssiDbm = 0;
  double rxMbps = 0, txMbps = 0;
  std::optional<bool> backgroundScan;
  std::optional<int> sameChannelNetworks;
  friend bool operator==(const AdapterWiFi&, const AdapterWiFi&) = default;
};

// Registry reads fail with a status: kNotFound is the "absent" case that
// callers treat differently from any other failure.
struct RegError {
  static constexpr std::uint32_t kNotFound = 2;
  static constexpr std::uint32_t kAccessDenied = 5;
  std::uint32_t status = kNotFound;
  bool notFound() const { return status == kNotFound; }
};

// A status of the filtering-platform calls; `text` set means the library
// itself could not be loaded (and says why).
struct WfpError {
  std::uint32_t status = 0;
  std::string text;
};

using WfpEnumHandle = std::uint64_t;

struct WfpCallout {
  std::string displayName;
  std::optional<std::string> providerKey;
};

// Power facts the network device reports itself, each unknown where the
// device does not answer (virtual links, drivers without the query).
struct DevicePower {
  std::optional<bool> eee;             // Energy-Efficient Ethernet enabled
  std::optional<bool> turnOffAllowed;  // the system may power the device down
  std::optional<bool> wifiPowerSave;   // the wireless device saves power
  friend bool operator==(const DevicePower&, const DevicePower&) = default;
};

struct PowerStatus {
  std::optional<bool> onBattery;
  std::optional<bool> batterySaver;
};

class System {
 public:
  virtual ~System() = default;

  // --- network ---
  // The whole adapter list, in the system's order; the error is the
  // system's text.
  virtual std::expected<std::vector<NetAdapter>, std::string> adapterList() = 0;
  // Index of the interface carrying the best route to an IPv4 address.
  virtual std::optional<std::uint32_t> bestInterface(std::string_view ipv4) = 0;
  virtual std::expected<std::vector<IfRow>, std::string> ifTable() = 0;
  // Connected wireless interfaces by lower-case GUID.
  virtual std::map<std::string, AdapterWiFi> wlanInfo() = 0;
  // What the device of one listed adapter says about its power saving.
  virtual DevicePower devicePower(const NetAdapter& adapter) = 0;

  // --- registry (read-only, below the local machine's root) ---
  virtual std::expected<std::vector<std::string>, RegError> subkeys(std::string_view path) = 0;
  virtual bool keyExists(std::string_view path) = 0;
  virtual std::expected<std::string, RegError> stringValue(std::string_view path,
                                                           std::string_view name) = 0;
  virtual std::expected<std::uint32_t, RegError> dwordValue(std::string_view path,
                                                            std::string_view name) = 0;

  // --- filtering platform (one engine session at a time) ---
  virtual std::expected<void, WfpError> wfpOpen() = 0;
  virtual void wfpClose() = 0;
  // Each enumeration keeps its own position, so two listings may run at once.
  virtual std::expected<WfpEnumHandle, WfpError> wfpCreateEnum() = 0;
  virtual void wfpDestroyEnum(WfpEnumHandle handle) = 0;
  virtual std::expected<std::vector<WfpCallout>, WfpError> wfpEnum(WfpEnumHandle handle,
                                                                   std::size_t max) = 0;
  virtual std::expected<std::string, WfpError> wfpProviderName(const std::string& key) = 0;

  // --- power ---
  virtual PowerStatus powerStatus() = 0;
  virtual std::optional<std::string> activeScheme() = 0;
  // The Wi-Fi power saving index of a plan for mains (dc false) or battery.
  virtual std::expected<std::uint32_t, std::uint32_t> readWiFiIndex(const std::string& scheme,
                                                                    bool dc) = 0;
  virtual std::uint32_t writeWiFiIndex(const std::string& scheme, bool dc, std::uint32_t index) = 0;
  virtual std::uint32_t setActiveScheme(const std::string& scheme) = 0;
  // The system's text for a status.
  virtual std::string statusText(std::uint32_t status) = 0;

  // --- programs ---
  virtual std::expected<std::string, std::string> systemDirectory() = 0;
  // Starts a program without waiting for it.
  virtual std::expected<void, std::string> startProgram(const std::string& path,
                                                        const std::vector<std::string>& args) = 0;
};

}  // namespace kestru::adapters
