#pragma once

// The Wi-Fi link of a connected wireless interface from the kernel's
// nl80211 answers: the interface (its frequency), the station entry of the
// access point (signal, link rates) and the BSS list (band, RSSI, networks
// on the same frequency). The parsers take each message's attribute bytes
// (after the generic netlink header) and accept any bytes.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "launcher/internal/adapters/system.h"

namespace kestru::adapters::wifi {

using Bytes = std::span<const std::uint8_t>;

// The system's 802.11 PHY type numbers → "a" ... "be"; empty otherwise.
std::string phyName(int phyType);
// Centre frequency in kHz → "2.4", "5", "6" or empty.
std::string bandOf(std::uint64_t kHz);
// Channel number of a centre frequency in MHz; 0 when unknown.
int channelOf(std::uint32_t mhz);
// Signal quality 0–100 from dBm, the way the system scales it.
int signalQuality(int dBm);

// One answer of each kind, as attribute bytes.
struct Answers {
  Bytes iface;
  Bytes station;  // empty: not connected
  std::vector<Bytes> bss;
};
// None when the interface is not connected to an access point.
std::optional<AdapterWiFi> linkFrom(const Answers& answers);

// The power save state in an answer to the power save query; unknown when
// the answer has none.
std::optional<bool> powerSaveFrom(Bytes answer);
// Whether the wireless device of this interface saves power; unknown when
// it is no wireless device or does not answer.
std::optional<bool> powerSave(std::uint32_t ifindex);

// Asks the kernel about every wireless interface; connected ones by
// interface index. Empty when nl80211 is missing or any step fails.
std::map<std::uint32_t, AdapterWiFi> query();

}  // namespace kestru::adapters::wifi
