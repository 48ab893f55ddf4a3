#pragma once

// The bridge's service table: what the front end may call, each call routed
// to the part that does it (the controller client, the shell, the life
// cycle, the diagnostics).

#include <string>

#include "launcher/internal/app/front_end.h"
#include "launcher/internal/app/lifecycle.h"
#include "launcher/internal/app/shell.h"
#include "launcher/internal/bridge/bridge.h"
#include "launcher/internal/config/config.h"
#include "launcher/internal/ctx/context.h"
#include "launcher/internal/grpcclient/client.h"
#include "launcher/internal/logging/logger.h"
#include "launcher/internal/nettest/service.h"

namespace kestru::app {

// What the table routes to; each part only through what the page may ask of
// it.
struct ServiceParts {
  const config::Config& cfg;
  std::string hostVersion;  // the launcher's own, as the page is told it
  logging::Logger log;
  ctx::Context ctx;  // the application context
  grpcclient::ControllerCalls& controller;
  PageWindow& window;
  FrontEnd& frontEnd;
  PageLifecycle& lifecycle;
  nettest::Service& net;
};

// Registers every service on `bridge`. The parts must outlive the bridge's
// running calls.
void RegisterServices(bridge::Bridge& bridge, const ServiceParts& parts);

// The page's "config" event: the controller's identity and the front end's
// settings.
json::Value ConfigPayload(const config::Config& cfg, const grpcclient::ControllerCalls& controller);

}  // namespace kestru::app
