#pragma once

// The page's "net" service: each method reads its arguments by position and
// runs one diagnostic of the diagnostics service.

#include <string>

#include "launcher/internal/bridge/bridge.h"
#include "launcher/internal/nettest/service.h"

namespace kestru::app {

// `net` must outlive the bridge that holds the returned service.
// `systemSimulationFile` is the adapter inventory's fixture of what this
// platform only simulates; empty: nothing simulated.
bridge::Service NetService(nettest::Service& net, const std::string& systemSimulationFile = {});

}  // namespace kestru::app
