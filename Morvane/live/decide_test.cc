// Queued packets through the driver in the simulated machine: which verdict,
// mark, translation and rewritten bytes each gets back.

#include "Morvane/live/decide.h"

#include <gtest/gtest.h>

#include <tuple>

#include "Morvane/driver/classify_testing.h"
#include "Morvane/live/ruleset.h"

namespace kestru::morvane::live {
namespace {

using namespace kestru::morvane::testing;

constexpr UINT32 kClient = Ip(192, 0, 2, 2);
constexpr UINT32 kServer = Ip(198, 51, 100, 10);
constexpr unsigned kLoopback = 1;
constexpr unsigned kWire = 2;
// ValidConfig(): proxy 127.0.0.1:8000, relay port 9000.
constexpr UINT16 kProxyPort = 8000;
constexpr UINT16 kRelayPort = 9000;

using Redirect = std::tuple<std::uint8_t, std::uint16_t, std::uint32_t, std::uint16_t>;

QueuedPacket queued(std::uint8_t hook, Bytes bytes, std::uint32_t in_interface = 0) {
  QueuedPacket packet;
  packet.hook = hook;
  packet.inInterface = in_interface;
  packet.bytes = std::move(bytes);
  return packet;
}

Bytes udpPacket(UINT32 source, UINT16 source_port, UINT32 destination, UINT16 destination_port,
                const Bytes& payload) {
  const Bytes udp = UdpBytes(source_port, destination_port, 0x1234, payload);
  return Concat(Ipv4Header(source, destination, 17, udp.size()), udp);
}

Bytes tcpSyn(UINT16 source_port, UINT16 destination_port, UINT32 sequence = 0x12345678) {
  Bytes tcp(20, 0);
  tcp[0] = static_cast<UINT8>(source_port >> 8);
  tcp[1] = static_cast<UINT8>(source_port);
  tcp[2] = static_cast<UINT8>(destination_port >> 8);
  tcp[3] = static_cast<UINT8>(destination_port);
  for (int i = 0; i < 4; ++i) tcp[4 + i] = static_cast<UINT8>(sequence >> (24 - 8 * i));
  tcp[12] = 0x50;
  tcp[13] = 0x02;  // SYN
  return Concat(Ipv4Header(kClient, kServer, 6, tcp.size()), tcp);
}

UINT16 portAt(const Bytes& bytes, std::size_t at) {
  return static_cast<UINT16>(bytes[at] << 8 | bytes[at + 1]);
}
UINT32 addressAt(const Bytes& bytes, std::size_t at) {
  return static_cast<UINT32>(bytes[at]) << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 |
         bytes[at + 3];
}

class DeciderTest : public ClassifyTest {
 protected:
  void SetUp() override {
    ClassifyTest::SetUp();
    machine.SetLocalAddresses({Net32(kClient)});
    Configure(Patterns({u"game"}));
  }

  PacketDecider Decider(std::optional<std::string> program, bool translations_take = true) {
    return PacketDecider(
        machine,
        [program](const SocketKey&) -> std::optional<SocketOwner> {
          if (!program) return std::nullopt;
          return SocketOwner{1234, *program};
        },
        [this, translations_take](std::uint8_t protocol, std::uint16_t port, std::uint32_t address,
                                  std::uint16_t to) {
          redirects.emplace_back(protocol, port, address, to);
          return translations_take;
        },
        kLoopback);
  }

  std::vector<Redirect> redirects;
};

TEST_F(DeciderTest, NewTcpConnectionOfAMatchingProgramIsTranslatedToTheProxy) {
  struct Case {
    std::optional<std::string> program;
    bool redirected;
  };
  const Case cases[] = {
      {"/opt/games/game", true},
      {"/opt/games/GAME", true},  // names are compared lower-cased
      {"/opt/games/other", false},
      {std::nullopt, false},  // no process found: nothing to match
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.value_or("(none)"));
    redirects.clear();
    PacketDecider decider = Decider(c.program);
    const Decision decision = decider.Decide(queued(kHookLocalOut, tcpSyn(40000, 443)));
    EXPECT_EQ(decision.verdict, Verdict::kAccept);
    EXPECT_TRUE(decision.payload.empty());
    if (c.redirected) {
      EXPECT_EQ(decision.mark, kRedirectMark);
      EXPECT_EQ(redirects,
                (std::vector<Redirect>{{6, 40000, Net32(Ip(127, 0, 0, 1)), kProxyPort}}));
    } else {
      EXPECT_EQ(decision.mark, std::nullopt);
      EXPECT_TRUE(redirects.empty());
    }
  }
}

// Until the server answers, a retransmitted SYN is as new to connection
// tracking as the first; it is the same connection (same ports and initial
// sequence number) and is reported once. Another SYN from the same port is
// another connection.
TEST_F(DeciderTest, RetransmittedSynIsReportedOnceAndKeepsItsDecision) {
  for (const char* program : {"/opt/games/game", "/opt/games/other"}) {
    SCOPED_TRACE(program);
    const bool redirected = std::string(program).ends_with("game");
    PacketDecider decider = Decider(program);
    for (int sent = 0; sent < 4; ++sent) {
      const Decision decision = decider.Decide(queued(kHookLocalOut, tcpSyn(40000, 443)));
      EXPECT_EQ(decision.verdict, Verdict::kAccept);
      EXPECT_EQ(decision.mark, redirected ? std::optional(kRedirectMark) : std::nullopt);
    }
    ASSERT_TRUE(Collect());
    EXPECT_FALSE(Collect());
    decider.Decide(queued(kHookLocalOut, tcpSyn(40000, 443, 0x9abcdef0)));
    EXPECT_TRUE(Collect());
    EXPECT_FALSE(Collect());
  }
}

// A connection reported as redirected never goes to its real destination:
// when its translation cannot be added it is held back (and tried again on
// the retransmission) instead of leaving untranslated.
TEST_F(DeciderTest, RedirectedConnectionWhoseTranslationFailsIsHeldBack) {
  PacketDecider decider = Decider("/opt/games/game", /*translations_take=*/false);
  for (int sent = 0; sent < 2; ++sent) {
    const Decision decision = decider.Decide(queued(kHookLocalOut, tcpSyn(40000, 443)));
    EXPECT_EQ(decision.verdict, Verdict::kDrop);
    EXPECT_EQ(decision.mark, std::nullopt);
  }
  EXPECT_EQ(redirects.size(), 2u);
  const auto record = Collect();
  ASSERT_TRUE(record);
  EXPECT_FALSE(Collect());
}

// A redirected flow's datagram leaves for the relay on this machine, from
// the flow id; the relay's answer to the flow id arrives as the server's.
TEST_F(DeciderTest, RedirectedDatagramsGoToTheRelayAndAnswersComeBackAsTheServers) {
  PacketDecider decider = Decider("/opt/games/game");
  const Bytes payload = {'a', 'b', 0, 0xFF, 'c'};
  const Decision out =
      decider.Decide(queued(kHookLocalOut, udpPacket(kClient, 50000, kServer, 3074, payload)));
  ASSERT_EQ(out.verdict, Verdict::kAccept);
  ASSERT_EQ(out.payload.size(), 20 + 8 + payload.size());
  EXPECT_EQ(portAt(out.payload, 2), out.payload.size());  // total length
  EXPECT_EQ(ReferenceChecksum(Bytes(out.payload.begin(), out.payload.begin() + 20)), 0);
  EXPECT_EQ(addressAt(out.payload, 12), kClient);
  EXPECT_EQ(addressAt(out.payload, 16), kClient);  // the relay listens here
  const UINT16 flowId = portAt(out.payload, 20);
  EXPECT_EQ(flowId, 1);
  EXPECT_EQ(portAt(out.payload, 22), kRelayPort);
  EXPECT_EQ(portAt(out.payload, 26), 0);  // no checksum
  EXPECT_EQ(Bytes(out.payload.begin() + 28, out.payload.end()), payload);

  // The same flow meets the connect layer once: one record.
  decider.Decide(queued(kHookLocalOut, udpPacket(kClient, 50000, kServer, 3074, payload)));
  ASSERT_TRUE(Collect());
  EXPECT_FALSE(Collect());

  struct Case {
    const char* what;
    UINT32 source;
    UINT16 sourcePort;
    unsigned interface;
    bool rewritten;
  };
  const Case cases[] = {
      {"the relay over loopback", kClient, kRelayPort, kLoopback, true},
      {"another host from the relay's port", kServer, kRelayPort, kWire, false},
      {"the relay's address from another port", kClient, 7777, kLoopback, false},
  };
  const Bytes answer = {'x', 'y', 'z'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Decision in = decider.Decide(queued(
        kHookPreRouting, udpPacket(c.source, c.sourcePort, kClient, flowId, answer), c.interface));
    EXPECT_EQ(in.verdict, Verdict::kAccept);
    if (!c.rewritten) {
      EXPECT_TRUE(in.payload.empty());
      continue;
    }
    ASSERT_EQ(in.payload.size(), 20 + 8 + answer.size());
    EXPECT_EQ(ReferenceChecksum(Bytes(in.payload.begin(), in.payload.begin() + 20)), 0);
    EXPECT_EQ(addressAt(in.payload, 12), kServer);
    EXPECT_EQ(addressAt(in.payload, 16), kClient);
    EXPECT_EQ(portAt(in.payload, 20), 3074);
    EXPECT_EQ(portAt(in.payload, 22), 50000);
    EXPECT_EQ(Bytes(in.payload.begin() + 28, in.payload.end()), answer);
  }
}

TEST_F(DeciderTest, PacketsTheCalloutsDoNotTakeGoOnUnchanged) {
  PacketDecider decider = Decider("/opt/games/game");
  Bytes ipv6(60, 0);
  ipv6[0] = 0x60;
  Bytes icmp = Concat(Ipv4Header(kClient, kServer, 1, 8), Bytes(8, 0));
  const Bytes syn = tcpSyn(40000, 443);
  const Bytes truncated(syn.begin(), syn.begin() + 24);  // the TCP ports cut off
  const QueuedPacket cases[] = {
      queued(kHookLocalOut, ipv6),
      queued(kHookLocalOut, icmp),
      queued(kHookLocalOut, truncated),
      queued(kHookLocalOut, {}),
      // An unredirected program's datagram.
      queued(kHookLocalIn, udpPacket(kServer, 3074, kClient, 50000, {'q'}), kWire),
  };
  for (const QueuedPacket& packet : cases) {
    const Decision decision = decider.Decide(packet);
    EXPECT_EQ(decision.verdict, Verdict::kAccept);
    EXPECT_EQ(decision.mark, std::nullopt);
    EXPECT_TRUE(decision.payload.empty());
  }
  EXPECT_TRUE(redirects.empty());
}

}  // namespace
}  // namespace kestru::morvane::live
