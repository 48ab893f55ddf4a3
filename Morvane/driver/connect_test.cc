// The connect callout as a table of connection attempts: admission, the
// record, the process and rule tests, and the connect-request rewrite; then
// the flow ids, the table limits and every failing platform call.

#include <gtest/gtest.h>

#include <algorithm>

#include "Morvane/driver/classify_testing.h"
#include "Morvane/driver/match.h"

namespace kestru::morvane {
namespace {

using namespace testing;

// Where a rewritten request must point, built here from plain numbers.
struct Target {
  bool ipv6;
  UINT32 address;  // IPv4, or the mapped IPv6's embedded address
  UINT16 port;
};

struct ConnectCase {
  const char* name;
  Connection connection;
  bool reported;
  bool redirected = false;
  std::optional<Target> rewrite = std::nullopt;
  std::u16string patterns = Patterns({u"game?.exe"});
  std::optional<Bytes> include = RuleSet(1, {Everything()});
  std::optional<Bytes> exclude = std::nullopt;
  UINT32 proxyAddress = Ip(127, 0, 0, 1);
  kp::Action action = kp::Action::kPermit;
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

Connection Tcp() { return {}; }
Connection Udp() {
  Connection c;
  c.protocol = kUdp;
  c.remotePort = 3074;
  return c;
}
Connection With(Connection c, auto change) {
  change(c);
  return c;
}

std::u16string Repeat(std::size_t n, char16_t unit) { return std::u16string(n, unit); }

std::vector<ConnectCase> ConnectCases() {
  const Target toProxy{false, Ip(127, 0, 0, 1), 8000};
  std::u16string unterminated = Patterns({u"x.exe"});
  unterminated += Repeat(100 - unterminated.size(), u'*');
  return {
      {"TcpGoesToTheProxy", Tcp(), true, true, toProxy},
      {"ProxyOnAnyAddressMeansTheLocalAddress", Tcp(), true, true,
       Target{false, Ip(192, 0, 2, 10), 8000}, Patterns({u"game?.exe"}), RuleSet(1, {Everything()}),
       std::nullopt, 0},
      {"UnboundLocalAddressMeansLoopback", With(Tcp(), [](auto& c) { c.local = 0; }), true, true,
       toProxy, Patterns({u"game?.exe"}), RuleSet(1, {Everything()}), std::nullopt, 0},
      {"ProxyAddressGiven", Tcp(), true, true, Target{false, Ip(192, 168, 1, 5), 8000},
       Patterns({u"game?.exe"}), RuleSet(1, {Everything()}), std::nullopt, Ip(192, 168, 1, 5)},
      {"MappedIpv6GoesToMappedLoopback", With(Tcp(), [](auto& c) { c.ipv6 = true; }), true, true,
       Target{true, Ip(127, 0, 0, 1), 8000}, Patterns({u"game?.exe"}), RuleSet(1, {Everything()}),
       std::nullopt, 0},
      {"MappedIpv6GoesToMappedProxyAddress", With(Tcp(), [](auto& c) { c.ipv6 = true; }), true,
       true, Target{true, Ip(192, 168, 1, 5), 8000}, Patterns({u"game?.exe"}),
       RuleSet(1, {Everything()}), std::nullopt, Ip(192, 168, 1, 5)},
      {"NativeIpv6IsIgnored",
       With(Tcp(),
            [](auto& c) {
              c.ipv6 = true;
              c.remote6 = std::array<UINT8, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                                0,    0,    0xFF, 0xFF, 1, 2, 3, 4};
            }),
       false},
      {"Ipv6UdpIsIgnored", With(Udp(), [](auto& c) { c.ipv6 = true; }), false},
      {"OtherProtocolIsIgnored", With(Tcp(), [](auto& c) { c.protocol = 1; }), false},
      {"WithoutTheWriteRightNothingIsTouched", With(Tcp(), [](auto& c) { c.rights = 0; }), false,
       false, std::nullopt, Patterns({u"game?.exe"}), RuleSet(1, {Everything()}), std::nullopt,
       Ip(127, 0, 0, 1), kp::Action::kNone},
      {"UdpToTheRelayPortIsIgnored", With(Udp(), [](auto& c) { c.remotePort = 9000; }), false},
      {"TcpToTheRelayPortIsRedirected", With(Tcp(), [](auto& c) { c.remotePort = 9000; }), true,
       true, toProxy},
      {"LocalPortZeroIsIgnored", With(Tcp(), [](auto& c) { c.localPort = 0; }), false},
      {"NoProcessIdIsIgnored", With(Tcp(), [](auto& c) { c.pid.reset(); }), false},
      {"TheProxyProcessIsIgnored", With(Tcp(), [](auto& c) { c.pid = 4242; }), false},
      {"ProcessIdComparedWhole", With(Tcp(), [](auto& c) { c.pid = (kp::UINT64{1} << 32) | 4242; }),
       true, true, toProxy},
      {"UnlistedNameIsOnlyReported", With(Tcp(), [](auto& c) { c.app = u"\\d\\game10.exe"; }), true,
       false},
      {"NameIsLowerCasedFirst", With(Tcp(), [](auto& c) { c.app = u"\\D\\GAMES\\GAME1.EXE"; }),
       true, true, toProxy},
      {"PathWithoutBackslashIsTheName", With(Tcp(), [](auto& c) { c.app = u"game1.exe"; }), true,
       true, toProxy},
      {"PathEndingInBackslashFails", With(Tcp(), [](auto& c) { c.app = u"\\d\\game1.exe\\"; }),
       true, false},
      {"EmptyApplicationIdFails", With(Tcp(), [](auto& c) { c.app = u""; }), true, false},
      {"Name98UnitsLongMatches", With(Tcp(), [](auto& c) { c.app = u"\\d\\" + Repeat(98, u'a'); }),
       true, true, toProxy, Patterns({u"*"})},
      {"Name99UnitsLongFails", With(Tcp(), [](auto& c) { c.app = u"\\d\\" + Repeat(99, u'a'); }),
       true, false, std::nullopt, Patterns({u"*"})},
      {"PathOf258UnitsHasItsNameCut",
       With(Tcp(), [](auto& c) { c.app = u"\\" + Repeat(250, u'd') + u"\\game1.exe"; }), true,
       false},
      {"LaterPatternMatches", Tcp(), true, true, toProxy, Patterns({u"other.exe", u"game1.exe"})},
      {"EmptyPatternEndsTheList", Tcp(), true, false, std::nullopt,
       Patterns({u"other.exe", u"", u"game1.exe"})},
      {"UnterminatedLastPatternIsIgnored", Tcp(), true, false, std::nullopt, unterminated},
      {"BracketMatchesOnlyItself", With(Tcp(), [](auto& c) { c.app = u"\\d\\game[1].exe"; }), true,
       true, toProxy, Patterns({u"game[1].exe"})},
      {"BracketIsNoSet", Tcp(), true, false, std::nullopt, Patterns({u"game[1].exe"})},
      {"NoIncludeListRedirectsNothing", Tcp(), true, false, std::nullopt, Patterns({u"game?.exe"}),
       std::nullopt},
      {"EmptyIncludeListRedirectsNothing", Tcp(), true, false, std::nullopt,
       Patterns({u"game?.exe"}), RuleSet(1, {})},
      {"ExcludeListWins", Tcp(), true, false, std::nullopt, Patterns({u"game?.exe"}),
       RuleSet(1, {Everything()}), RuleSet(0, {{1, {{443, 443}}, {{0, 0xFFFFFFFF}}}})},
      {"ExcludeListForOtherPorts", Tcp(), true, true, toProxy, Patterns({u"game?.exe"}),
       RuleSet(1, {Everything()}), RuleSet(0, {{3, {{1, 442}, {444, 65535}}, {{0, 0xFFFFFFFF}}}})},
      {"UdpRuleNeverMatchesTcp", Tcp(), true, false, std::nullopt, Patterns({u"game?.exe"}),
       RuleSet(1, {Everything(2)})},
      {"TcpRuleMatchesTcp", Tcp(), true, true, toProxy, Patterns({u"game?.exe"}),
       RuleSet(1, {Everything(1)})},
      {"RangeBoundsAreIncluded", Tcp(), true, true, toProxy, Patterns({u"game?.exe"}),
       RuleSet(1, {{3, {{443, 443}}, {{Ip(203, 0, 113, 9), Ip(203, 0, 113, 9)}}}})},
      {"AddressOutsideEveryRange", Tcp(), true, false, std::nullopt, Patterns({u"game?.exe"}),
       RuleSet(1, {{3,
                    {{443, 443}},
                    {{Ip(203, 0, 113, 10), Ip(203, 0, 113, 20)}, {0, Ip(203, 0, 113, 8)}}}})},
      {"MappedAddressMeetsIpv4Rules", With(Tcp(), [](auto& c) { c.ipv6 = true; }), true, true,
       Target{true, Ip(127, 0, 0, 1), 8000}, Patterns({u"game?.exe"}),
       RuleSet(1, {{1, {{443, 443}}, {{Ip(203, 0, 113, 0), Ip(203, 0, 113, 255)}}}})},
      {"EntryWithoutPortRangesNeverMatches", Tcp(), true, false, std::nullopt,
       Patterns({u"game?.exe"}), RuleSet(1, {{3, {}, {{0, 0xFFFFFFFF}}}})},
      {"SecondEntryMatches", Tcp(), true, true, toProxy, Patterns({u"game?.exe"}),
       RuleSet(1, {{3, {{80, 80}}, {{0, 0xFFFFFFFF}}}, Everything()})},
      {"RedirectedBeforeByThisDriver",
       With(Tcp(), [](auto& c) { c.redirectedBefore = Connection::Before::kThisDriver; }), true,
       true},
      {"RedirectedBeforeByAnotherDriver",
       With(Tcp(), [](auto& c) { c.redirectedBefore = Connection::Before::kAnother; }), true, true},
      {"TargetProcessAlreadySet", With(Tcp(), [](auto& c) { c.presetTargetPid = 77; }), true, true},
      {"UdpFlowIsNotRewritten", Udp(), true, true},
  };
}

void ExpectEndpoint(const UINT8 (&field)[28], UINT32 address, UINT16 port) {
  SOCKADDR_IN4 got;
  std::memcpy(&got, field, sizeof got);
  EXPECT_EQ(got.Family, 2);
  EXPECT_EQ(Bytes(field + 2, field + 4),
            (Bytes{static_cast<UINT8>(port >> 8), static_cast<UINT8>(port)}));
  EXPECT_EQ(Bytes(field + 4, field + 8), Octets(address));
}

class ConnectTable : public ClassifyTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectTable, ReportsAndRedirects) {
  const ConnectCase& c = GetParam();
  config.TcpProxyV4.Address = Net32(c.proxyAddress);
  Configure(c.patterns, c.include, c.exclude);
  const ConnectOutcome outcome = Connect(c.connection);

  EXPECT_EQ(outcome.action, c.action);
  ASSERT_EQ(outcome.record.has_value(), c.reported);
  EXPECT_FALSE(Collect().has_value()) << "one record per attempt";
  if (c.reported) {
    const CONNECTION_RECORD& r = *outcome.record;
    EXPECT_EQ(r.Size, 592u);
    EXPECT_EQ(r.Redirected, c.redirected ? 1u : 0u);
    EXPECT_EQ(r.IsUdp, c.connection.protocol == kUdp ? 1 : 0);
    EXPECT_EQ(r.ProcessId, static_cast<UINT32>(*c.connection.pid));
    const std::u16string& app = c.connection.app;
    const std::size_t appBytes = std::min<std::size_t>((app.size() + 1) * 2, 518);
    EXPECT_EQ(std::memcmp(r.AppId, app.data(), std::min(appBytes, app.size() * 2)), 0);
    EXPECT_TRUE(std::all_of(r.AppId + appBytes, r.AppId + 520, [](UINT8 b) { return b == 0; }));
    const bool udpFlow = c.connection.protocol == kUdp && c.redirected;
    ExpectEndpoint(r.Local, c.connection.local, udpFlow ? 1 : c.connection.localPort);
    ExpectEndpoint(r.Remote, c.connection.remote, c.connection.remotePort);
  }
  ASSERT_EQ(outcome.Rewritten(), c.rewrite.has_value());
  if (c.rewrite) {
    const kp::FWPS_CONNECT_REQUEST& request = *outcome.applied;
    kp::FWPS_CONNECT_REQUEST expected = outcome.original;
    if (c.rewrite->ipv6) {
      PutV6(expected.RemoteAddressAndPort, Mapped(c.rewrite->address), c.rewrite->port);
    } else {
      PutV4(expected.RemoteAddressAndPort, c.rewrite->address, c.rewrite->port);
    }
    EXPECT_EQ(
        Bytes(request.RemoteAddressAndPort.Bytes, request.RemoteAddressAndPort.Bytes + 128),
        Bytes(expected.RemoteAddressAndPort.Bytes, expected.RemoteAddressAndPort.Bytes + 128));
    EXPECT_EQ(Bytes(request.LocalAddressAndPort.Bytes, request.LocalAddressAndPort.Bytes + 128),
              Bytes(expected.LocalAddressAndPort.Bytes, expected.LocalAddressAndPort.Bytes + 128));
    EXPECT_EQ(request.LocalRedirectTargetPID, 4242u);
    EXPECT_EQ(request.LocalRedirectHandle, State().RedirectHandle);
  }
  EXPECT_EQ(machine.Faults(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Connections, ConnectTable, ::testing::ValuesIn(ConnectCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct WildcardCase {
  const char16_t* pattern;
  const char16_t* name;
  bool matches;
};

TEST(WildcardMatch, EdgeCases) {
  const WildcardCase cases[] = {
      {u"game?.exe", u"game1.exe", true},
      {u"game?.exe", u"game10.exe", false},
      {u"game?.exe", u"game.exe", false},
      {u"*", u"", true},
      {u"", u"", true},
      {u"", u"a", false},
      {u"*.exe", u".exe", true},
      {u"*.exe", u"a.exe.txt", false},
      {u"a*b*c", u"aXbYbZc", true},
      {u"a*b*c", u"aXbYbZ", false},
      {u"**", u"abc", true},
      {u"*?", u"", false},
      {u"?*", u"x", true},
      {u"a*a", u"a", false},
      {u"[a]", u"a", false},
      {u"[a]", u"[a]", true},
      {u"Game.exe", u"game.exe", false},
      {u"*x*x*x*x", u"xxxxxxxxxxxxxxxxxxy", false},
  };
  for (const WildcardCase& c : cases) {
    const std::u16string pattern(c.pattern);
    const std::u16string name(c.name);
    EXPECT_EQ(WildcardMatch(pattern.data(), static_cast<UINT32>(pattern.size()), name.data(),
                            static_cast<UINT32>(name.size())),
              c.matches)
        << std::string(pattern.begin(), pattern.end()) << " / "
        << std::string(name.begin(), name.end());
  }
}

TEST_F(ClassifyTest, NothingHappensWhileInactive) {
  Configure();
  ASSERT_EQ(Call(IOCTL_ENGINE_STOP).status, kp::STATUS_SUCCESS);
  const ConnectOutcome outcome = Connect(Tcp());
  EXPECT_EQ(outcome.action, kp::Action::kPermit);
  EXPECT_FALSE(outcome.record.has_value());
  EXPECT_FALSE(outcome.applied.has_value());
}

UINT16 FlowIdOf(const CONNECTION_RECORD& record) {
  return static_cast<UINT16>(record.Local[2] << 8 | record.Local[3]);
}

TEST_F(ClassifyTest, FlowIdsRunTo65535AndWrapTo1) {
  Configure();
  State().FlowIdCounter = 65534;
  std::vector<UINT16> ids;
  for (UINT16 port : {50001, 50002, 50003}) {
    const ConnectOutcome outcome = Connect(With(Udp(), [&](auto& c) { c.localPort = port; }));
    ASSERT_TRUE(outcome.record.has_value());
    ids.push_back(FlowIdOf(*outcome.record));
  }
  EXPECT_EQ(ids, (std::vector<UINT16>{65535, 1, 2}));
  // Unredirected connections take no id.
  const ConnectOutcome tcp = Connect(Tcp());
  ASSERT_TRUE(tcp.record.has_value());
  EXPECT_EQ(FlowIdOf(*tcp.record), 50000);
  EXPECT_EQ(State().FlowIdCounter, 2);
}

TEST_F(ClassifyTest, ThousandWaitingRecordsStopReportingAndRedirecting) {
  Configure();
  auto attempt = [&](UINT16 port) {
    const ConnectOutcome outcome = Connect(With(Tcp(), [&](auto& c) { c.localPort = port; }));
    return outcome;
  };
  // Connect collects after each attempt; fill the queue directly instead.
  for (int i = 0; i < 1000; ++i) QueueRecord(1);
  {
    // Classify without collecting: the limit holds with exactly 1000 waiting.
    const ConnectOutcome outcome = attempt(40000);
    // Collect took the oldest queued one; the attempt itself left nothing.
    ASSERT_TRUE(outcome.record.has_value());
    EXPECT_EQ(outcome.record->ProcessId, 1u);
    EXPECT_FALSE(outcome.Rewritten());
  }
  // 999 waiting now: the next attempt is admitted.
  const ConnectOutcome admitted = attempt(40001);
  EXPECT_TRUE(admitted.Rewritten());
  EXPECT_EQ(State().PendingCount.load(), 999u);
}

TEST_F(ClassifyTest, ThousandthFlowEvictsTheOldest) {
  config.UdpSameSourceCheck = 0;
  Configure();
  for (UINT32 i = 0; i < 999; ++i) {
    const ConnectOutcome o =
        Connect(With(Udp(), [&](auto& c) { c.localPort = static_cast<UINT16>(10000 + i); }));
    ASSERT_TRUE(o.record.has_value());
  }
  EXPECT_EQ(State().FlowCount, 999u);
  auto removed = [&] {
    const auto traces = machine.Traces();
    return std::count(traces.begin(), traces.end(), "Removed!\n");
  };
  EXPECT_EQ(removed(), 0);
  Connect(With(Udp(), [](auto& c) { c.localPort = 20000; }));
  EXPECT_EQ(State().FlowCount, 999u);
  EXPECT_EQ(removed(), 1);
  SOCKADDR_IN4 remote{};
  UINT16 localPort = 0;
  EXPECT_FALSE(FlowLookupById(Net16(1), &remote, &localPort)) << "the oldest is gone";
  ASSERT_TRUE(FlowLookupById(Net16(1000), &remote, &localPort));
  EXPECT_EQ(localPort, Net16(20000));
  ASSERT_TRUE(FlowLookupById(Net16(2), &remote, &localPort));
  EXPECT_EQ(localPort, Net16(10001));
}

TEST_F(ClassifyTest, UdpFlowIsTracedAndEntered) {
  Configure();
  const ConnectOutcome o = Connect(Udp());
  ASSERT_TRUE(o.record.has_value());
  const auto traces = machine.Traces();
  EXPECT_NE(
      std::find(traces.begin(), traces.end(), "UDP RD: 192.0.2.10:50000 -> 203.0.113.9:3074\n"),
      traces.end());
  SOCKADDR_IN4 remote{};
  UINT16 localPort = 0;
  ASSERT_TRUE(FlowLookupById(Net16(1), &remote, &localPort));
  EXPECT_EQ(localPort, Net16(50000));
  EXPECT_EQ(remote.Port, Net16(3074));
  EXPECT_EQ(Bytes(reinterpret_cast<UINT8*>(&remote.Address),
                  reinterpret_cast<UINT8*>(&remote.Address) + 4),
            Octets(Ip(203, 0, 113, 9)));
}

// Each failing platform call, and what the connection then gets.
struct FailureCase {
  const char* name;
  Connection connection;
  sim::Step step;
  unsigned occurrenceAfterStart;  // among calls of `step` from the attempt on
  bool reported;
  bool redirected;
  bool flowEntered;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ConnectFailure : public ClassifyTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ConnectFailure, LetsTheConnectionThroughUnchanged) {
  const FailureCase& c = GetParam();
  Configure();
  unsigned before = 0;
  for (const sim::StepCall& call : machine.StepLog()) before += call.step == c.step;
  machine.FailStep(c.step, before + c.occurrenceAfterStart, kp::STATUS_INSUFFICIENT_RESOURCES);
  const ConnectOutcome o = Connect(c.connection);
  EXPECT_EQ(o.action, kp::Action::kPermit);
  ASSERT_EQ(o.record.has_value(), c.reported);
  if (c.reported) {
    EXPECT_EQ(o.record->Redirected, c.redirected ? 1u : 0u);
  }
  EXPECT_FALSE(o.Rewritten());
  EXPECT_EQ(State().FlowCount, c.flowEntered ? 1u : 0u);
  EXPECT_EQ(machine.Faults(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    EveryCall, ConnectFailure,
    ::testing::Values(
        FailureCase{"RecordMemory", Tcp(), sim::Step::kPoolAllocate, 0, false, false, false},
        FailureCase{"FlowEntryMemory", Udp(), sim::Step::kPoolAllocate, 1, true, true, false},
        FailureCase{"ClassifyHandle", Tcp(), sim::Step::kClassifyHandle, 0, true, true, false},
        FailureCase{"WritableRequest", Tcp(), sim::Step::kWritableLayerData, 0, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestru::morvane
