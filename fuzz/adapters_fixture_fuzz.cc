// Reads arbitrary bytes as the system simulation's fixture and runs the
// inventory and every power saving request over it. Whatever the fixture
// holds, nothing may crash and every engine session and enumeration opened
// must be closed again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/internal/adapters/fake_system_testing.h"
#include "launcher/internal/adapters/inventory.h"
#include "launcher/internal/adapters/power.h"

using namespace kestru::adapters;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FakeSystem sys(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<NetAdapter> list;
  const std::uint32_t types[] = {iftype::kEthernet, iftype::kWiFi, iftype::kPPP,
                                 iftype::kPropVirtual, iftype::kMobileGsm};
  for (std::uint32_t i = 0; i < 5; ++i) {
    NetAdapter a;
    a.index = i + 1;
    a.guid = "{0000000" + std::to_string(i + 1) + "-0000-0000-0000-000000000000}";
    a.friendlyName = "a" + std::to_string(i);
    a.description = i == 3 ? "WireGuard Tunnel" : "NIC";
    a.ifType = types[i];
    a.up = true;
    list.push_back(a);
  }
  sys.list = list;
  sys.best = 1;
  const AdaptersResult r = Adapters(sys, {});
  (void)r.ToJson().Dump();
  if (sys.sim.openHandles() != 0) std::abort();
  for (const auto& a : r.adapters) {
    for (const char* mode : {"", "off", "low", "max", "high"}) {
      for (bool on : {true, false}) {
        const PowerPlan p = planPowerChange(a, on, mode);
        if (p.result.ok() && p.action == "changed") (void)setWiFiPlanMode(sys, p.mode, on);
      }
    }
    (void)openAdapterSettings(sys, a.guid);
  }
  return 0;
}
