#pragma once

// Power saving of one adapter: Wi-Fi through the active power plan's
// wireless setting for the current power source; Ethernet by opening the
// adapter's settings so the user can change Energy-Efficient Ethernet.

#include <string>
#include <string_view>

#include "launcher/internal/adapters/inventory.h"
#include "launcher/internal/adapters/system.h"
#include "launcher/internal/json/value.h"
#include "launcher/internal/nettest/result.h"
#include "launcher/internal/nettest/service.h"

namespace kestru::adapters {

struct SetPowerResult {
  std::string action = "none";
  std::string wifiMode, previousMode;
  nettest::Result result;
  json::Value ToJson() const;
};

// Writes a mode's index for the power source and applies the plan; the
// first failing status, else 0.
std::uint32_t writeWiFiMode(System& sys, const std::string& scheme, bool onBattery,
                            std::string_view mode);

struct PlanChange {
  std::string previous;
  nettest::Result result;
};
PlanChange setWiFiPlanMode(System& sys, std::string_view mode, bool onBattery);

struct PowerPlan {
  std::string action;  // "none", "changed" or "opened-settings"
  std::string mode;
  nettest::Result result;
};
// Decides what a request means for this adapter, without changing anything.
PowerPlan planPowerChange(const Adapter& adapter, bool on, std::string_view mode);

// The adapter's device instance id from the registry; empty when unknown.
std::string deviceInstanceID(System& sys, const std::string& guid);
std::expected<void, std::string> openAdapterSettings(System& sys, const std::string& guid);

// The "setAdapterPowerSaving" call, as an exclusive task of `net`.
SetPowerResult SetAdapterPowerSaving(nettest::Service& net, System& sys, const std::string& name,
                                     bool on, const std::string& mode);

}  // namespace kestru::adapters
