#pragma once

// The inventory's methods of the page's "net" service.

#include <memory>
#include <string>

#include "launcher/internal/adapters/system.h"
#include "launcher/internal/bridge/bridge.h"
#include "launcher/internal/logging/logger.h"
#include "launcher/internal/nettest/service.h"

namespace kestru::adapters {

// This platform's system, with the simulated parts read from
// `simulationFile` (empty: nothing simulated). A fixture that cannot be read
// is logged and leaves the simulation empty.
std::shared_ptr<System> PlatformSystem(const std::string& simulationFile,
                                       const logging::Logger& log);

// Adds "adapters" and "setAdapterPowerSaving" to `service`; `net` must
// outlive it.
void AddBridgeMethods(bridge::Service& service, nettest::Service& net, std::shared_ptr<System> sys);

}  // namespace kestru::adapters
