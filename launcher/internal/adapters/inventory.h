#pragma once

// The adapter inventory: active adapters with their kind, route, link,
// driver, power and counters, the power situation, and the other vendors'
// components in the network path (VPN adapters, filter drivers, filtering
// platform callouts) without our own.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/internal/adapters/system.h"
#include "launcher/internal/json/value.h"
#include "launcher/internal/logging/logger.h"
#include "launcher/internal/nettest/result.h"

namespace kestru::adapters {

struct AdapterPower {
  std::string wifiMode;  // empty: unknown
  std::optional<bool> eee;
  std::optional<bool> selectiveSuspend;
  std::optional<bool> turnOffAllowed;
};

struct AdapterDriver {
  std::string provider, version, date;
};

struct Adapter {
  std::string name, description, kind;
  bool isDefaultRoute = false;
  double linkMbps = 0;
  std::uint32_t mtu = 0;
  bool ipv6 = false;
  std::optional<AdapterWiFi> wifi;
  std::optional<bool> powerSaving;
  std::optional<AdapterPower> power;
  std::optional<AdapterDriver> driver;
  std::optional<AdapterCounters> counters;
  std::string guid;  // lower case, with braces; not written
};

struct Filter {
  std::string name, kind, vendor;
  std::optional<bool> activeOnDefault;
};

struct AdaptersResult {
  std::vector<Adapter> adapters;
  std::vector<Filter> filters;
  std::optional<bool> onBattery, batterySaver;
  std::string powerPlan;  // empty: unknown
  bool onBatteryKnownTrue() const { return onBattery.value_or(false); }
  nettest::Result result;
  json::Value ToJson() const;
};

namespace hints {
extern const std::vector<std::string_view> kVirtual;
extern const std::vector<std::string_view> kVPN;
extern const std::vector<std::string_view> kOwn;
}  // namespace hints

// The registry keys of the network adapter and network service classes.
inline constexpr std::string_view kAdapterClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}";
inline constexpr std::string_view kServiceClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e974-e325-11ce-bfc1-08002be10318}";

// True when the lower-cased `text` contains one of `hints`.
bool hasHint(std::string_view text, std::span<const std::string_view> hints);
bool isOwn(const Filter& f);
std::vector<Filter> withoutOwn(std::vector<Filter> filters, const logging::Logger& log);

// "M-D-YYYY" → "YYYY-MM-DD"; empty when not a valid date.
std::string driverDate(std::string_view text);
std::optional<bool> driverSwitch(System& sys, const std::string& subkeyPath,
                                 std::string_view keyword);
std::map<std::string, std::string> netClassKeys(System& sys);
std::pair<std::optional<AdapterDriver>, std::optional<AdapterPower>> adapterDetails(
    System& sys, const std::string& subkey);

std::vector<Filter> ndisFilters(System& sys);
// The callouts found, and the error text of a failed listing.
std::pair<std::vector<Filter>, std::string> wfpCallouts(System& sys);

void markActive(std::vector<Filter>& filters, const std::vector<IfRow>& rows,
                const std::vector<Adapter>& adapters);

// Wi-Fi power saving mode names by index, and back.
std::string wifiModeName(std::uint32_t index);
std::optional<std::uint32_t> wifiModeIndex(std::string_view mode);
// "power-saver", "balanced", ... or "custom".
std::string planName(std::string_view guid);
// Empty when the plan has no readable mode.
std::string wifiPlanMode(System& sys, const std::string& scheme, std::optional<bool> onBattery);

AdaptersResult listAdapters(System& sys, const logging::Logger& log);
// The "adapters" call: the inventory without our own components.
AdaptersResult Adapters(System& sys, const logging::Logger& log);

}  // namespace kestru::adapters
