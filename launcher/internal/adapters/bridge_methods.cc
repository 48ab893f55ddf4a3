#include "launcher/internal/adapters/bridge_methods.h"

#include "launcher/internal/adapters/inventory.h"
#include "launcher/internal/adapters/linux_system.h"
#include "launcher/internal/adapters/power.h"

namespace kestru::adapters {

std::shared_ptr<System> PlatformSystem(const std::string& simulationFile,
                                       const logging::Logger& log) {
  Simulation sim = Simulation::FromFile(simulationFile);
  if (!sim.loadError().empty()) {
    log.Warn("net adapters: simulation fixture not read", {{"err", sim.loadError()}});
  }
  return std::make_shared<LinuxSystem>(std::move(sim));
}

void AddBridgeMethods(bridge::Service& s, nettest::Service& net, std::shared_ptr<System> sys) {
  s.methods["adapters"] = [&net, sys](const bridge::Args&) -> bridge::HandlerResult {
    return bridge::Answer(Adapters(*sys, net.log()).ToJson());
  };
  s.methods["setAdapterPowerSaving"] = [&net, sys](const bridge::Args& a) -> bridge::HandlerResult {
    return bridge::Answer(
        SetAdapterPowerSaving(net, *sys, a.String(0), a.Bool(1, true), a.String(2)).ToJson());
  };
}

}  // namespace kestru::adapters
