// The datagram callout's cost per outgoing datagram: one of a redirected
// flow (lookup, clone, context, injection, completion) against one of no
// flow (the lookup alone), both with 10 flows in the table; and the flow
// lookup by itself at 10 and at 999 flows, for the entry found last and for
// a miss. The driver runs in the simulated machine, whose pool and clone
// calls take a process-wide lock: the redirected figure is an upper bound of
// the kernel's, the lookup figures are the driver's own code.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Morvane/driver/callouts.h"
#include "Morvane/driver/harness_testing.h"
#include "Morvane/sim/sim.h"

namespace {

using namespace kestru::morvane;

constexpr UINT16 kGamePort = 50000;
constexpr UINT32 kServer = 0xCB007109;  // 203.0.113.9
constexpr UINT16 kFirstServerPort = 3000;

using testing::Net16;
using testing::Net32;

// The driver loaded and started, with `flows` flows from the game's port to
// server ports 3000, 3001, ...; the first is the oldest.
class Driver {
 public:
  explicit Driver(int flows) {
    machine_.KeepInjections(false);
    if (!testing::StartDriver(machine_)) {
      std::fprintf(stderr, "the driver did not start\n");
      std::abort();
    }
    for (int i = 0; i < flows; ++i) {
      testing::AddFlow(Net16(kGamePort), Net32(0xC000020A),
                       Net16(static_cast<UINT16>(kFirstServerPort + i)), Net32(kServer),
                       Net16(static_cast<UINT16>(i + 1)));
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
  const UINT16 port = Net16(hit ? kFirstServerPort : 4000);
  for (auto _ : state) {
    UINT16 id = 0;
    benchmark::DoNotOptimize(FlowLookupByFlow(Net16(kGamePort), port, Net32(kServer), &id));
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
