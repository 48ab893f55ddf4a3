// The datagram callouts as tables of packets: outgoing datagrams of a
// redirected flow go to the relay, the relay's answers come back as if from
// the real peer. Expected headers and checksums are built by the test's own
// helpers, and every case ends with no clone or context left.

#include <gtest/gtest.h>

#include <algorithm>

#include "Morvane/driver/classify_testing.h"

namespace kestru::morvane {
namespace {

using namespace testing;

const Bytes kPayload = {'p', 'i', 'n', 'g', 0, 1, 2};
constexpr UINT32 kGameHost = Ip(192, 0, 2, 10);
constexpr UINT32 kServer = Ip(203, 0, 113, 9);
constexpr UINT16 kGamePort = 50000;
constexpr UINT16 kServerPort = 3074;
constexpr UINT16 kRelayPort = 9000;

std::size_t RecordBlocks(const sim::Machine& machine) {
  for (const sim::TagUsage& usage : machine.PoolInUse()) {
    if (usage.tag == kTagRecords) return usage.blocks;
  }
  return 0;
}

class DatagramTest : public ClassifyTest {
 protected:
  // One redirected flow: 192.0.2.10:50000 -> 203.0.113.9:3074, flow id 1.
  void SetUp() override {
    ClassifyTest::SetUp();
    if (HasFatalFailure()) return;
    Configure();
    Connection flow;
    flow.protocol = kUdp;
    flow.remotePort = kServerPort;
    const ConnectOutcome o = Connect(flow);
    ASSERT_TRUE(o.record.has_value());
    ASSERT_EQ(o.record->Redirected, 1u);
    machine.SetLocalAddresses({Net32(kGameHost)});
  }

  UINT16 UseCount() {
    DRIVER_STATE& s = State();
    if (IsListEmpty(&s.FlowTable)) return 0;
    return MORVANE_CONTAINING_RECORD(s.FlowTable.Blink, FLOW_ENTRY, Link)->UseCount;
  }
};

// ---- Outgoing datagrams --------------------------------------------------

struct OutgoingCase {
  const char* name;
  Datagram datagram;
  // Per net buffer: where its UDP header is split (0: one piece).
  std::vector<std::size_t> splits = {0};
  std::optional<std::pair<sim::Step, unsigned>> failure = std::nullopt;
  kp::Action action = kp::Action::kPermit;
  bool absorbed = false;
  bool injected = false;
  UINT16 useCount = 0;
};
void PrintTo(const OutgoingCase& c, std::ostream* os) { *os << c.name; }

Datagram Outgoing(auto change) {
  Datagram d;
  d.remotePort = kServerPort;
  change(d);
  return d;
}
Datagram Outgoing() {
  return Outgoing([](Datagram&) {});
}

std::vector<OutgoingCase> OutgoingCases() {
  using sim::Step;
  const kp::Action block = kp::Action::kBlock;
  return {
      {"RedirectedFlowGoesToTheRelay", Outgoing(), {0}, {}, block, true, true, 1},
      {"ControlDataTravelsAlong",
       Outgoing([](auto& d) {
         d.controlData = {9, 8, 7, 6, 5};
       }),
       {0},
       {},
       block,
       true,
       true,
       1},
      {"EveryNetBufferIsRewritten", Outgoing(), {0, 0, 0}, {}, block, true, true, 1},
      {"SplitHeaderIsLeftAsItIs", Outgoing(), {0, 4, 0}, {}, block, true, true, 1},
      {"OtherFlowPassesUnchanged", Outgoing([](auto& d) { d.remotePort = 3075; })},
      {"OtherRemoteAddressPassesUnchanged",
       Outgoing([](auto& d) { d.remote = Ip(203, 0, 113, 10); })},
      {"InboundDirectionIsIgnored", Outgoing([](auto& d) { d.direction = kp::DIRECTION_INBOUND; })},
      {"TcpIsIgnored", Outgoing([](auto& d) { d.protocol = kTcp; })},
      {"OwnInjectionPassesWithoutLookup", Outgoing([](auto& d) { d.injectedBySelf = true; })},
      {"WithoutTheWriteRightNothingHappens",
       Outgoing([](auto& d) { d.rights = 0; }),
       {0},
       {},
       kp::Action::kNone},
      {"NoCloneDropsTheDatagram",
       Outgoing(),
       {0},
       {{Step::kCloneNetBufferList, 0}},
       block,
       false,
       false,
       1},
      {"NoContextMemorySendsItUnredirected",
       Outgoing(),
       {0},
       {{Step::kPoolAllocate, 0}},
       kp::Action::kPermit,
       false,
       false,
       1},
      {"NoControlDataMemorySendsItUnredirected",
       Outgoing([](auto& d) {
         d.controlData = {1, 2, 3};
       }),
       {0},
       {{Step::kPoolAllocate, 1}},
       kp::Action::kPermit,
       false,
       false,
       1},
      {"RefusedInjectionDropsTheDatagram",
       Outgoing(),
       {0},
       {{Step::kInjectTransportSend, 0}},
       block,
       false,
       false,
       1},
  };
}

class OutgoingTable : public DatagramTest, public ::testing::WithParamInterface<OutgoingCase> {};

TEST_P(OutgoingTable, RedirectsToTheRelay) {
  const OutgoingCase& c = GetParam();
  const Bytes original = UdpBytes(kGamePort, kServerPort, 0xBEEF, kPayload);
  sim::PacketSpec spec;
  for (std::size_t split : c.splits) {
    if (split == 0) {
      spec.buffers.push_back({original});
    } else {
      spec.buffers.push_back({Bytes(original.begin(), original.begin() + split),
                              Bytes(original.begin() + split, original.end())});
    }
  }
  if (c.datagram.injectedBySelf) spec.injectedBy = State().InjectionHandle;
  sim::Packet packet(spec);
  if (c.failure) {
    unsigned before = 0;
    for (const sim::StepCall& call : machine.StepLog()) before += call.step == c.failure->first;
    machine.FailStep(c.failure->first, before + c.failure->second,
                     kp::STATUS_INSUFFICIENT_RESOURCES);
  }
  const std::size_t blocksBefore = RecordBlocks(machine);

  const kp::FWPS_CLASSIFY_OUT out = Send(c.datagram, packet);

  EXPECT_EQ(out.ActionType, c.action);
  EXPECT_EQ((out.Flags & kp::CLASSIFY_OUT_FLAG_ABSORB) != 0, c.absorbed);
  if (c.action == kp::Action::kBlock) {
    EXPECT_EQ(out.Rights & kp::RIGHT_ACTION_WRITE, 0u) << "a dropped datagram gives up the right";
  }
  EXPECT_EQ(UseCount(), c.useCount);
  const std::vector<sim::Injection> injections = machine.Injections();
  ASSERT_EQ(injections.size(), c.injected ? 1u : 0u);
  if (c.injected) {
    const sim::Injection& i = injections[0];
    EXPECT_EQ(i.kind, sim::InjectionKind::kTransportSend);
    EXPECT_EQ(i.remoteAddress, Octets(kGameHost)) << "the sender's own address";
    EXPECT_EQ(i.remoteScopeId, 3u);
    EXPECT_EQ(i.family, 2);
    EXPECT_EQ(i.compartment, 1u);
    EXPECT_EQ(i.endpoint, 0xE11Du);
    EXPECT_EQ(i.controlData, c.datagram.controlData);
    EXPECT_TRUE(i.completionContext);
    ASSERT_EQ(i.buffers.size(), c.splits.size());
    const Bytes toRelay = UdpBytes(1, kRelayPort, 0, kPayload);
    for (std::size_t b = 0; b < c.splits.size(); ++b) {
      EXPECT_EQ(i.buffers[b], c.splits[b] == 0 ? toRelay : original) << "net buffer " << b;
    }
  }
  if (c.action == kp::Action::kPermit) {
    for (std::size_t b = 0; b < c.splits.size(); ++b) {
      EXPECT_EQ(packet.Data(b), original) << "a permitted datagram leaves as it came";
    }
  }
  EXPECT_EQ(machine.ClonesHeld(), 0u);
  EXPECT_EQ(RecordBlocks(machine), blocksBefore) << "contexts and copies are freed";
  EXPECT_EQ(machine.Faults(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Datagrams, OutgoingTable, ::testing::ValuesIn(OutgoingCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Incoming packets ----------------------------------------------------

struct IncomingCase {
  const char* name;
  UINT32 source = kGameHost;
  UINT16 sourcePort = kRelayPort;
  UINT16 destinationPort = 1;  // the flow id
  UINT8 protocol = kUdp;
  UINT32 flags = kp::CONDITION_FLAG_IS_LOOPBACK;
  std::size_t options = 0;  // IP option bytes
  // Where the bytes are split, counted from the IP header (0: one piece).
  std::size_t split = 0;
  bool injectedBySelf = false;
  bool headerSizePresent = true;
  UINT32 rights = kp::RIGHT_ACTION_WRITE;
  std::optional<std::pair<sim::Step, unsigned>> failure = std::nullopt;
  kp::Action action = kp::Action::kPermit;
  bool absorbed = false;
  bool injected = false;
};
void PrintTo(const IncomingCase& c, std::ostream* os) { *os << c.name; }

IncomingCase In(const char* name, auto change) {
  IncomingCase c;
  c.name = name;
  change(c);
  return c;
}
void Rewritten(IncomingCase& c) {
  c.action = kp::Action::kBlock;
  c.absorbed = true;
  c.injected = true;
}

std::vector<IncomingCase> IncomingCases() {
  using sim::Step;
  return {
      In("LoopbackAnswerGetsAValidHeaderChecksum", Rewritten),
      In("AnswerFromLoopbackAddress",
         [](auto& c) {
           c.source = Ip(127, 0, 0, 1);
           Rewritten(c);
         }),
      In("HeaderWithOptions",
         [](auto& c) {
           c.options = 8;
           Rewritten(c);
         }),
      // No IPv4 header has this size; its UDP header would also sit misaligned.
      In("OddHeaderSizePasses", [](auto& c) { c.options = 17; }),
      In("OtherPortIsUntouched", [](auto& c) { c.destinationPort = 4000; }),
      In("TcpIsUntouched", [](auto& c) { c.protocol = kTcp; }),
      In("OwnInjectionPasses", [](auto& c) { c.injectedBySelf = true; }),
      In("NoHeaderSizePasses", [](auto& c) { c.headerSizePresent = false; }),
      In("WithoutTheWriteRightNothingHappens",
         [](auto& c) {
           c.rights = 0;
           c.action = kp::Action::kNone;
         }),
      In("SplitUdpHeaderPasses", [](auto& c) { c.split = 20 + 4; }),
      In("SplitIpHeaderPasses", [](auto& c) { c.split = 10; }),
      In("NoRetreatPasses",
         [](auto& c) {
           c.failure = {{Step::kRetreatDataStart, 0}};
         }),
      In("NoCloneDropsThePacket",
         [](auto& c) {
           c.failure = {{Step::kCloneNetBufferList, 0}};
           c.action = kp::Action::kBlock;
         }),
      In("RefusedInjectionDropsThePacket",
         [](auto& c) {
           c.failure = {{Step::kInjectNetworkReceive, 0}};
           c.action = kp::Action::kBlock;
         }),
      // Only the local relay may speak for the real peer.
      In("StrangerToTheFlowIdIsUntouched",
         [](auto& c) {
           c.source = Ip(198, 51, 100, 7);
           c.flags = 0;
         }),
      In("LocalSenderOnAnotherPortIsUntouched", [](auto& c) { c.sourcePort = 9001; }),
      // The relay's answers only ever come over loopback: a packet from another
      // host that claims this machine's address, or the loopback net, is forged.
      In("OwnAddressFromOutsideIsUntouched", [](auto& c) { c.flags = 0; }),
      In("LoopbackNetFromOutsideIsUntouched",
         [](auto& c) {
           c.source = Ip(127, 0, 0, 1);
           c.flags = 0;
         }),
  };
}

class IncomingTable : public DatagramTest, public ::testing::WithParamInterface<IncomingCase> {};

TEST_P(IncomingTable, AnswersComeFromTheRealPeer) {
  const IncomingCase& c = GetParam();
  const Bytes udp = UdpBytes(c.sourcePort, c.destinationPort, 0xABCD, kPayload);
  const Bytes ip = Ipv4Header(c.source, kGameHost, c.protocol, udp.size(), {}, c.options);
  const Bytes packetBytes = Concat(ip, udp);
  sim::PacketSpec spec;
  if (c.split == 0) {
    spec.buffers = {{packetBytes}};
  } else {
    spec.buffers = {{Bytes(packetBytes.begin(), packetBytes.begin() + c.split),
                     Bytes(packetBytes.begin() + c.split, packetBytes.end())}};
  }
  spec.dataOffset = ip.size();
  if (c.injectedBySelf) spec.injectedBy = State().InjectionHandle;
  sim::Packet packet(spec);
  if (c.failure) {
    unsigned before = 0;
    for (const sim::StepCall& call : machine.StepLog()) before += call.step == c.failure->first;
    machine.FailStep(c.failure->first, before + c.failure->second,
                     kp::STATUS_INSUFFICIENT_RESOURCES);
  }

  const kp::FWPS_CLASSIFY_OUT out =
      Receive(packet, c.flags, static_cast<UINT32>(ip.size()), c.headerSizePresent, c.rights);

  EXPECT_EQ(out.ActionType, c.action);
  EXPECT_EQ((out.Flags & kp::CLASSIFY_OUT_FLAG_ABSORB) != 0, c.absorbed);
  EXPECT_EQ(packet.DataOffset(), ip.size()) << "the packet's data start is left where it was";
  const std::vector<sim::Injection> injections = machine.Injections();
  ASSERT_EQ(injections.size(), c.injected ? 1u : 0u);
  if (c.injected) {
    const sim::Injection& i = injections[0];
    EXPECT_EQ(i.kind, sim::InjectionKind::kNetworkReceive);
    EXPECT_EQ(i.interfaceIndex, 5u);
    EXPECT_EQ(i.subInterfaceIndex, 6u);
    EXPECT_EQ(i.compartment, 1u);
    EXPECT_FALSE(i.completionContext);
    const bool loopback = (c.flags & kp::CONDITION_FLAG_IS_LOOPBACK) != 0;
    const Bytes expectedUdp = UdpBytes(kServerPort, kGamePort, 0, kPayload);
    const Bytes expectedIp =
        Ipv4Header(kServer, kGameHost, kUdp, expectedUdp.size(),
                   loopback ? std::nullopt : std::optional<UINT16>(0), c.options);
    ASSERT_EQ(i.buffers.size(), 1u);
    EXPECT_EQ(i.buffers[0], Concat(expectedIp, expectedUdp));
    if (loopback) {
      EXPECT_EQ(ReferenceChecksum(Bytes(i.buffers[0].begin(), i.buffers[0].begin() + ip.size())), 0)
          << "a valid header sums to zero";
    }
  } else if (c.action != kp::Action::kBlock) {
    EXPECT_EQ(packet.Data(), udp) << "a passing packet is unchanged";
    EXPECT_EQ(Bytes(packetBytes.begin(), packetBytes.begin() + ip.size()), ip);
  }
  EXPECT_EQ(machine.ClonesHeld(), 0u);
  EXPECT_EQ(machine.Faults(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Packets, IncomingTable, ::testing::ValuesIn(IncomingCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InternetChecksum, FoldsCarriesTwice) {
  // Words summing to 0x2FFFD: one fold gives 0x10000 - 1 + 2 ... needs a second.
  const Bytes words = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
  const UINT16 stored = InternetChecksum(words.data(), static_cast<kp::ULONG>(words.size()));
  const UINT8* b = reinterpret_cast<const UINT8*>(&stored);
  EXPECT_EQ(static_cast<UINT16>(b[0] << 8 | b[1]), ReferenceChecksum(words));
  const Bytes header = Ipv4Header(Ip(10, 1, 2, 3), Ip(10, 3, 2, 1), kUdp, 100, 0);
  const UINT16 sum = InternetChecksum(header.data(), 20);
  const UINT8* s = reinterpret_cast<const UINT8*>(&sum);
  EXPECT_EQ(static_cast<UINT16>(s[0] << 8 | s[1]), ReferenceChecksum(header));
}

// ---- Both directions together ----------------------------------------------

struct SameSourceCase {
  const char* name;
  UINT32 check;
  int datagramsOnTheFirstFlow;
  bool secondRedirected;
};
void PrintTo(const SameSourceCase& c, std::ostream* os) { *os << c.name; }

class SameSource : public DatagramTest, public ::testing::WithParamInterface<SameSourceCase> {
 protected:
  void SetUp() override {
    config.UdpSameSourceCheck = GetParam().check;
    DatagramTest::SetUp();
  }
};

TEST_P(SameSource, SecondDestinationFromOneLocalPort) {
  const SameSourceCase& c = GetParam();
  for (int i = 0; i < c.datagramsOnTheFirstFlow; ++i) {
    sim::Packet packet({{{UdpBytes(kGamePort, kServerPort, 0, kPayload)}}});
    Send(Outgoing(), packet);
  }
  Connection second;
  second.protocol = kUdp;
  second.remote = Ip(203, 0, 113, 50);
  second.remotePort = kServerPort;
  const ConnectOutcome o = Connect(second);
  ASSERT_TRUE(o.record.has_value());
  EXPECT_EQ(o.record->Redirected, c.secondRedirected ? 1u : 0u);
  EXPECT_EQ(State().FlowCount, c.secondRedirected ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Flows, SameSource,
                         ::testing::Values(SameSourceCase{"OneDatagramHoldsThePort", 1, 1, false},
                                           SameSourceCase{"TwoDatagramsFreeIt", 1, 2, true},
                                           SameSourceCase{"NoneYet", 1, 0, true},
                                           SameSourceCase{"CheckOff", 0, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DatagramTest, NewerEntryWinsWhenIdsRepeat) {
  // A second flow takes id 1 again, as after 65535 flows.
  State().FlowIdCounter = 0;
  Connection newer;
  newer.protocol = kUdp;
  newer.localPort = 50001;
  newer.remote = Ip(203, 0, 113, 77);
  newer.remotePort = 4000;
  ASSERT_TRUE(Connect(newer).record.has_value());

  const Bytes udp = UdpBytes(kRelayPort, 1, 0, kPayload);
  sim::Packet answer({{{Concat(Ipv4Header(kGameHost, kGameHost, kUdp, udp.size()), udp)}}, 20});
  Receive(answer, kp::CONDITION_FLAG_IS_LOOPBACK, 20);
  const auto injections = machine.Injections();
  ASSERT_EQ(injections.size(), 1u);
  const Bytes& got = injections[0].buffers[0];
  EXPECT_EQ(Bytes(got.begin() + 12, got.begin() + 16), Octets(Ip(203, 0, 113, 77)));
  EXPECT_EQ(Bytes(got.begin() + 20, got.begin() + 24), (Bytes{0x0F, 0xA0, 0xC3, 0x51}));
}

TEST_F(DatagramTest, AFlowRoundTripsThroughTheRelay) {
  // Out: the game's datagram becomes the relay's.
  sim::Packet datagram({{{UdpBytes(kGamePort, kServerPort, 0x1111, kPayload)}}});
  Send(Outgoing(), datagram);
  // Back: the relay answers the flow id from the port it was sent to.
  const Bytes reply = UdpBytes(kRelayPort, 1, 0, kPayload);
  sim::Packet answer({{{Concat(Ipv4Header(kGameHost, kGameHost, kUdp, reply.size()), reply)}}, 20});
  Receive(answer, kp::CONDITION_FLAG_IS_LOOPBACK, 20);
  const auto injections = machine.Injections();
  ASSERT_EQ(injections.size(), 2u);
  EXPECT_EQ(injections[0].buffers[0], UdpBytes(1, kRelayPort, 0, kPayload));
  const Bytes back = UdpBytes(kServerPort, kGamePort, 0, kPayload);
  EXPECT_EQ(injections[1].buffers[0],
            Concat(Ipv4Header(kServer, kGameHost, kUdp, back.size()), back));
  // Both copies come by the callouts again and pass untouched.
  sim::Packet again({{{injections[0].buffers[0]}}, 0, State().InjectionHandle});
  EXPECT_EQ(Send(Outgoing(), again).ActionType, kp::Action::kPermit);
  EXPECT_EQ(UseCount(), 1);
}

}  // namespace
}  // namespace kestru::morvane
