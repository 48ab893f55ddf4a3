#pragma once

// The real network facts of this machine, read in the calling thread's
// network namespace: links, addresses, counters and the best route over
// rtnetlink, link speed and driver through the ethtool ioctl, the kind of
// device from its link type and sysfs, and the power supply.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/internal/adapters/system.h"

namespace kestru::adapters::linuxnet {

// Every link, ordered by interface index. `guid` is left empty.
std::expected<std::vector<NetAdapter>, std::string> links();
std::expected<std::vector<IfRow>, std::string> ifTable();
std::optional<std::uint32_t> bestInterface(std::string_view ipv4);

// Whether the system may power a device down, from its runtime power
// control text: "auto" lets it, "on" keeps the device on; unknown otherwise.
std::optional<bool> turnOffAllowedFrom(std::string_view control);

// Energy-Efficient Ethernet and the runtime power control of a link's
// device, each unknown where the device does not answer (virtual links).
DevicePower devicePower(const std::string& name, std::uint32_t index);

// The power supply from a power_supply class folder: on battery when a
// mains supply is offline or, without one, a battery is discharging;
// unknown when neither says.
std::optional<bool> onBattery(const std::string& powerSupplyDir = "/sys/class/power_supply");

}  // namespace kestru::adapters::linuxnet
