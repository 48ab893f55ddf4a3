#pragma once

// The page's "net" service: each method reads its arguments by position and
// runs one diagnostic of the diagnostics service.

#include "launcher/internal/bridge/bridge.h"
#include "launcher/internal/nettest/service.h"

namespace kestru::app {

// `net` must outlive the bridge that holds the returned service.
bridge::Service NetService(nettest::Service& net);

}  // namespace kestru::app
