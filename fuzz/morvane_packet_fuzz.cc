// Feeds the datagram callouts arbitrary packets: an incoming packet with any
// IP header size, flags and bytes, or an outgoing datagram of a redirected
// flow, split anywhere into two pieces, with failures of the clone, the
// allocation or the injection. The driver runs in a fresh simulated machine
// per input with one redirected flow (flow id 1); a leak, an integrity fault,
// a clone left over or an action other than permit or block stops the run.
//
// Input: byte 0 selects the callout (even: incoming, odd: outgoing) and, in
// its upper bits, a platform call to fail; byte 1 the IP header size;
// byte 2 the flags field (loopback); byte 3 where the bytes are split; the
// rest is the packet from its IP header (incoming) or UDP header (outgoing).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Morvane/driver/callouts.h"
#include "Morvane/driver/harness_testing.h"
#include "Morvane/sim/sim.h"

namespace {

using namespace kestru::morvane;

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const bool outgoing = (data[0] & 1) != 0;
  const unsigned failure = data[0] >> 1 & 7;
  const std::uint32_t ipHeaderSize = data[1];
  const std::uint32_t flags = data[2] & 1;
  const std::size_t split = data[3];
  const std::vector<std::uint8_t> bytes(data + 4, data + size);
  if (bytes.empty() || (!outgoing && ipHeaderSize > bytes.size())) return 0;

  sim::Machine machine;
  machine.SetLocalAddresses({0x0A0200C0});  // 192.0.2.10
  if (!testing::StartDriver(machine)) Broken("start");
  testing::AddFlow(testing::Net16(50000), 0x0A0200C0, testing::Net16(3074), 0x097100CB,
                   testing::Net16(1));

  switch (failure) {
    case 1:
      machine.FailNext(sim::Step::kCloneNetBufferList, kp::STATUS_INSUFFICIENT_RESOURCES);
      break;
    case 2:
      machine.FailNext(sim::Step::kPoolAllocate, kp::STATUS_INSUFFICIENT_RESOURCES);
      break;
    case 3:
      machine.FailNext(
          outgoing ? sim::Step::kInjectTransportSend : sim::Step::kInjectNetworkReceive,
          kp::STATUS_INSUFFICIENT_RESOURCES);
      break;
    case 4:
      machine.FailNext(sim::Step::kRetreatDataStart, kp::STATUS_INSUFFICIENT_RESOURCES);
      break;
    default:
      break;
  }

  sim::PacketSpec spec;
  if (split == 0 || split >= bytes.size()) {
    spec.buffers = {{bytes}};
  } else {
    spec.buffers = {{std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + split),
                     std::vector<std::uint8_t>(bytes.begin() + split, bytes.end())}};
  }
  spec.dataOffset = outgoing ? 0 : ipHeaderSize;
  sim::Packet packet(spec);

  kp::FWPS_CLASSIFY_OUT out{};
  out.Rights = kp::RIGHT_ACTION_WRITE;
  kp::FWPS_INCOMING_METADATA_VALUES metadata{};
  metadata.CurrentMetadataValues = kp::METADATA_COMPARTMENT_ID | kp::METADATA_IP_HEADER_SIZE;
  metadata.IpHeaderSize = ipHeaderSize;
  if (outgoing) {
    kp::FWPS_VALUE v[kp::FIELD_DATAGRAM_COUNT] = {};
    v[kp::FIELD_DATAGRAM_PROTOCOL] = {kp::ValueType::kUint8, {.Uint8 = 17}};
    v[kp::FIELD_DATAGRAM_LOCAL_ADDRESS] = {kp::ValueType::kUint32, {.Uint32 = 0xC000020A}};
    v[kp::FIELD_DATAGRAM_REMOTE_ADDRESS] = {kp::ValueType::kUint32, {.Uint32 = 0xCB007109}};
    v[kp::FIELD_DATAGRAM_LOCAL_PORT] = {kp::ValueType::kUint16, {.Uint16 = 50000}};
    v[kp::FIELD_DATAGRAM_REMOTE_PORT] = {kp::ValueType::kUint16, {.Uint16 = 3074}};
    v[kp::FIELD_DATAGRAM_DIRECTION] = {kp::ValueType::kUint32, {.Uint32 = 0}};
    const kp::FWPS_INCOMING_VALUES values{kp::LAYER_ID_DATAGRAM_DATA_V4, kp::FIELD_DATAGRAM_COUNT,
                                          v};
    DatagramClassify(&values, &metadata, packet.List(), nullptr, nullptr, 0, &out);
  } else {
    kp::FWPS_VALUE v[kp::FIELD_INBOUND_COUNT] = {};
    v[kp::FIELD_INBOUND_FLAGS] = {kp::ValueType::kUint32, {.Uint32 = flags}};
    v[kp::FIELD_INBOUND_INTERFACE_INDEX] = {kp::ValueType::kUint32, {.Uint32 = 1}};
    v[kp::FIELD_INBOUND_SUB_INTERFACE_INDEX] = {kp::ValueType::kUint32, {.Uint32 = 0}};
    const kp::FWPS_INCOMING_VALUES values{kp::LAYER_ID_INBOUND_IPPACKET_V4, kp::FIELD_INBOUND_COUNT,
                                          v};
    InboundPacketClassify(&values, &metadata, packet.List(), nullptr, nullptr, 0, &out);
    if (packet.DataOffset() != ipHeaderSize) Broken("the packet's data start moved");
  }
  if (out.ActionType != kp::Action::kPermit && out.ActionType != kp::Action::kBlock) {
    Broken("action");
  }
  if (machine.ClonesHeld() != 0) Broken("clone left over");
  if (!machine.Faults().empty()) Broken(machine.Faults().front().c_str());
  const sim::UnloadReport report = machine.Unload();
  if (!report.Clean())
    Broken(report.leaks.empty() ? report.leftovers.front().c_str() : report.leaks.c_str());
  return 0;
}
