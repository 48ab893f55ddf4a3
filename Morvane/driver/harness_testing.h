#pragma once

// The driver started in a simulated machine, for the programs that drive it
// without a test framework (the classify benchmark, the packet fuzz target):
// the engine running with the UDP relay on port 9000 and redirected flows
// put in its table the way the connect callout puts them.

#include <cstring>
#include <vector>

#include "Morvane/driver/entry.h"
#include "Morvane/driver/records.h"
#include "Morvane/driver/state.h"
#include "Morvane/sim/sim.h"

namespace kestru::morvane::testing {

// Network order of a host-order value, as the records store it.
constexpr UINT16 Net16(UINT16 v) { return static_cast<UINT16>(v >> 8 | v << 8); }
constexpr UINT32 Net32(UINT32 v) {
  return v >> 24 | (v >> 8 & 0xFF00u) | (v << 8 & 0xFF0000u) | v << 24;
}

// Relay port of the harness's engine, host order.
constexpr UINT16 kHarnessRelayPort = 9000;

// Loads the driver into `machine`, opens its handle and starts the engine
// with no proxy address and the UDP relay on kHarnessRelayPort; false when a
// step fails.
inline bool StartDriver(sim::Machine& machine) {
  if (machine.Load(DriverEntry) != kp::STATUS_SUCCESS || machine.Open() != kp::STATUS_SUCCESS) {
    return false;
  }
  ENGINE_CONFIG config{};
  config.Size = sizeof config;
  config.TcpProxyV4.Family = 2;
  config.TcpProxyV6.Family = 23;
  config.UdpRelayV4.Family = 2;
  config.UdpRelayV4.Port = Net16(kHarnessRelayPort);
  config.UdpRelayV6.Family = 23;
  std::vector<std::uint8_t> bytes(sizeof config);
  std::memcpy(bytes.data(), &config, sizeof config);
  return machine.DeviceIoControl(IOCTL_ENGINE_START, bytes, 4).status == 0;
}

// A redirected UDP flow between two IPv4 endpoints (ports, addresses and
// flow id in network order).
inline void AddFlow(UINT16 local_port, UINT32 local_address, UINT16 remote_port,
                    UINT32 remote_address, UINT16 flow_id) {
  FLOW_ENTRY* entry = FlowEntryAllocate();
  entry->Local = {2, local_port, local_address, {}};
  entry->Remote = {2, remote_port, remote_address, {}};
  entry->FlowId = flow_id;
  FlowTableInsert(entry);
}

}  // namespace kestru::morvane::testing
