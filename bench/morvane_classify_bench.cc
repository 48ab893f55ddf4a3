// The datagram callout's cost per outgoing datagram: one of a redirected
// flow (lookup, clone, context, injection, completion) against one of no
// flow (the lookup alone), both with 10 flows in the table; and the flow
// lookup by itself at 10 and at 999 flows, for the entry found last and for
// a miss. The driver runs in the simulated machine, whose pool and clone
// calls take a process-wide lock: the redirected figure is an upper bound of
// the kernel's, the lookup figures are the driver's own code.

#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>

#include "Morvane/driver/callouts.h"
#include "Morvane/driver/entry.h"
#include "Morvane/driver/state.h"
#include "Morvane/sim/sim.h"

namespace {

using namespace kestru::morvane;

constexpr UINT16 kGamePort = 50000;
constexpr UINT32 kServer = 0xCB007109;  // 203.0.113.9
constexpr UINT16 kFirstServerPort = 3000;

UINT16 net16(UINT16 v) { return static_cast<UINT16>(v >> 8 | v << 8); }
UINT32 net32(UINT32 v) { return v >> 24 | (v >> 8 & 0xFF00u) | (v << 8 & 0xFF0000u) | v << 24; }

// The driver loaded and started, with `flows` flows from the game's port to
// server ports 3000, 3001, ...; the first is the oldest.
class Driver {
 public:
  explicit Driver(int flows) {
    machine_.Load(DriverEntry);
    machine_.Open();
    machine_.KeepInjections(false);
    ENGINE_CONFIG config{};
    config.Size = sizeof config;
    config.TcpProxyV4.Family = 2;
    config.TcpProxyV6.Family = 23;
    config.UdpRelayV4.Family = 2;
    config.UdpRelayV4.Port = net16(9000);
    config.UdpRelayV6.Family = 23;
    std::vector<std::uint8_t> bytes(sizeof config);
    std::memcpy(bytes.data(), &config, sizeof config);
    machine_.DeviceIoControl(IOCTL_ENGINE_START, bytes, 4);
    for (int i = 0; i < flows; ++i) {
      FLOW_ENTRY* entry = FlowEntryAllocate();
      entry->Local = {2, net16(kGamePort), net32(0xC000020A), {}};
      entry->Remote = {2, net16(static_cast<UINT16>(kFirstServerPort + i)), net32(kServer), {}};
      entry->FlowId = net16(static_cast<UINT16>(i + 1));
      FlowTableInsert(entry);
    }
  }
  ~Driver() { machine_.Unload(); }

 private:
  sim::Machine machine_;
};

void classifyDatagrams(benchmark::State& state, UINT16 server_port) {
  Driver driver(10);
  std::vector<std::uint8_t> udp = {0xC3, 0x50, 0x0B, 0xB8, 0, 16, 0x12, 0x34};
  udp.resize(16, 'x');
  sim::Packet packet({{{udp}}});
  kp::FWPS_VALUE v[kp::FIELD_DATAGRAM_COUNT] = {};
  v[kp::FIELD_DATAGRAM_PROTOCOL] = {kp::ValueType::kUint8, {.Uint8 = 17}};
  v[kp::FIELD_DATAGRAM_LOCAL_ADDRESS] = {kp::ValueType::kUint32, {.Uint32 = 0xC000020A}};
  v[kp::FIELD_DATAGRAM_REMOTE_ADDRESS] = {kp::ValueType::kUint32, {.Uint32 = kServer}};
  v[kp::FIELD_DATAGRAM_LOCAL_PORT] = {kp::ValueType::kUint16, {.Uint16 = kGamePort}};
  v[kp::FIELD_DATAGRAM_REMOTE_PORT] = {kp::ValueType::kUint16, {.Uint16 = server_port}};
  v[kp::FIELD_DATAGRAM_DIRECTION] = {kp::ValueType::kUint32, {.Uint32 = kp::DIRECTION_OUTBOUND}};
  const kp::FWPS_INCOMING_VALUES values{kp::LAYER_ID_DATAGRAM_DATA_V4, kp::FIELD_DATAGRAM_COUNT, v};
  kp::FWPS_INCOMING_METADATA_VALUES metadata{};
  metadata.CurrentMetadataValues = kp::METADATA_COMPARTMENT_ID;
  for (auto _ : state) {
    kp::FWPS_CLASSIFY_OUT out{};
    out.Rights = kp::RIGHT_ACTION_WRITE;
    DatagramClassify(&values, &metadata, packet.List(), nullptr, nullptr, 0, &out);
    benchmark::DoNotOptimize(out);
  }
}

// The newest of the 10 flows, found first.
void BM_DatagramRedirected(benchmark::State& state) {
  classifyDatagrams(state, kFirstServerPort + 9);
}
// No flow: the whole table is walked and the datagram passes.
void BM_DatagramUnredirected(benchmark::State& state) { classifyDatagrams(state, 4000); }

void lookUp(benchmark::State& state, bool hit) {
  const int flows = static_cast<int>(state.range(0));
  Driver driver(flows);
  // The oldest entry is the last one the walk reaches.
  const UINT16 port = net16(hit ? kFirstServerPort : 4000);
  for (auto _ : state) {
    UINT16 id = 0;
    benchmark::DoNotOptimize(FlowLookupByFlow(net16(kGamePort), port, net32(kServer), &id));
    benchmark::DoNotOptimize(id);
  }
}
void BM_FlowLookupOldest(benchmark::State& state) { lookUp(state, true); }
void BM_FlowLookupMiss(benchmark::State& state) { lookUp(state, false); }

BENCHMARK(BM_DatagramRedirected);
BENCHMARK(BM_DatagramUnredirected);
BENCHMARK(BM_FlowLookupOldest)->Arg(10)->Arg(999);
BENCHMARK(BM_FlowLookupMiss)->Arg(10)->Arg(999);

}  // namespace

BENCHMARK_MAIN();
