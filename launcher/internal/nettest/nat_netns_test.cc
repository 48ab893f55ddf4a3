// The NAT test against STUN servers in the "public" target namespace, with
// the router between client and target doing the NAT in the kernel: each
// mapping and filtering verdict comes from a real NAT configured by nftables.
// Every case runs against coturn and against our own test server, except the
// servers with odd attributes, which only ours can play.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "launcher/internal/nettest/nat_peers_testing.h"
#include "launcher/internal/nettest/nat_test.h"
#include "launcher/internal/nettest/service.h"
#include "launcher/internal/nettest/stun_peer_testing.h"
#include "launcher/internal/nettest/testnet.h"

namespace kestru::nettest {
namespace {

using testing::Coturn;
using testing::StunPeer;
using testing::StunPeerOptions;
using testnet::RoutedPath;

constexpr const char* kA = "198.51.100.10";  // primary server address
constexpr const char* kB = "198.51.100.11";  // its alternate
constexpr const char* kC = "198.51.100.12";  // plain servers
constexpr const char* kD = "198.51.100.13";

// Router rules: NAT on the way out to the public side, and optionally
// inbound forwarding that opens the filter.
std::string natRules(const std::string& masquerade, const std::string& inbound) {
  std::string rules =
      "add table ip nat; add chain ip nat post { type nat hook postrouting "
      "priority 100; }; add chain ip nat pre { type nat hook prerouting "
      "priority -100; };";
  if (!masquerade.empty()) rules += " add rule ip nat post oifname r1 " + masquerade + ";";
  if (!inbound.empty()) {
    rules += " add rule ip nat pre iifname r1 " + inbound + " udp dport 1024-65535 dnat to " +
             RoutedPath::kClient + ";";
  }
  return rules;
}

struct Case {
  const char* name;
  std::string masquerade;  // empty: no NAT
  std::string inbound;     // an nftables match for unsolicited inbound traffic
  std::vector<StunPeerOptions> peers;
  std::vector<std::string> servers, fallback;
  const char* upnp;  // the gateway's answer, empty for none
  std::string want;  // the result's JSON
};

// Whether a server's options ask for something only our own server does.
bool scripted(const StunPeerOptions& o) {
  return o.changedAddressOnly || !o.claimedAlternate.empty();
}

// The servers of a case, either coturn (one process per address pair and
// port) or ours; started inside the target namespace.
class Servers {
 public:
  Servers(const testnet::Namespace& target, const std::vector<StunPeerOptions>& peers, bool real) {
    for (const auto& o : peers) {
      if (real) {
        std::vector<std::string> addresses{o.primary};
        if (!o.alternate.empty()) addresses.push_back(o.alternate);
        if (!start(target, {addresses, o.port, o.altPort})) return;
        if (o.primaryAltPort && !start(target, {{o.primary}, o.altPort})) return;
        continue;
      }
      testnet::Enter inside(target);
      if (!inside.ok()) return;
      own_.push_back(std::make_unique<StunPeer>(o));
      if (!own_.back()->ok()) return;
    }
    ok_ = true;
  }
  bool ok() const { return ok_; }
  std::string failure() const { return failure_; }

 private:
  bool start(const testnet::Namespace& ns, const testing::CoturnOptions& o) {
    coturns_.push_back(std::make_unique<Coturn>(ns, o));
    if (!coturns_.back()->ok()) failure_ = coturns_.back()->Output();
    return coturns_.back()->ok();
  }
  std::vector<std::unique_ptr<Coturn>> coturns_;
  std::vector<std::unique_ptr<StunPeer>> own_;
  std::string failure_;
  bool ok_ = false;
};

StunPeerOptions rfc5780(const char* primary, const char* alternate) {
  return {.primary = primary, .alternate = alternate};
}
StunPeerOptions plain(const char* primary, bool secondPort = false) {
  return {.primary = primary, .port = 19302, .altPort = 19305, .primaryAltPort = secondPort};
}

const std::string kServer = std::string(kA) + ":3478";
const std::string kSilent = std::string(kA) + ":3000";

// The cases, against coturn (`real`) or our own server.
void verdictsOfRealNats(bool real) {
  const Case cases[] = {
      {"no NAT",
       "",
       "",
       {rfc5780(kA, kB)},
       {kServer, kSilent},
       {},
       "",
       R"({"mapping":"endpoint-independent","filtering":"endpoint-independent",
           "stunServer":"stunprotocol","publicIp":"192.0.2.2","upnp":{"available":false},
           "cgnat":null,"ipv6":false,"code":1})"},
      {"masquerade keeps the port, conntrack filters",
       "masquerade",
       "",
       {rfc5780(kA, kB)},
       {kServer},
       {},
       "",
       R"({"mapping":"endpoint-independent","filtering":"address-and-port-dependent",
           "stunServer":"stunprotocol","publicIp":"198.51.100.1","upnp":{"available":false},
           "cgnat":null,"ipv6":false,"code":1})"},
      {"masquerade random",
       "masquerade random",
       "",
       {rfc5780(kA, kB)},
       {kServer},
       {},
       "",
       R"({"mapping":"address-and-port-dependent","filtering":"address-and-port-dependent",
           "stunServer":"stunprotocol","publicIp":"198.51.100.1","upnp":{"available":false},
           "cgnat":null,"ipv6":false,"code":1})"},
      {"masquerade fully-random",
       "masquerade fully-random",
       "",
       {rfc5780(kA, kB)},
       {kServer},
       {},
       "",
       R"({"mapping":"address-and-port-dependent","filtering":"address-and-port-dependent",
           "stunServer":"stunprotocol","publicIp":"198.51.100.1","upnp":{"available":false},
           "cgnat":null,"ipv6":false,"code":1})"},
      {"inbound open from anywhere",
       "masquerade",
       "meta l4proto udp",
       {rfc5780(kA, kB)},
       {kServer},
       {},
       "203.0.113.50",
       R"({"mapping":"endpoint-independent","filtering":"endpoint-independent",
           "stunServer":"stunprotocol","publicIp":"198.51.100.1",
           "upnp":{"available":true,"externalIp":"203.0.113.50"},"cgnat":true,"ipv6":false,
           "code":1})"},
      {"inbound open from the server's address",
       "masquerade",
       std::string("ip saddr ") + kA,
       {rfc5780(kA, kB)},
       {kServer},
       {},
       "198.51.100.1",
       R"({"mapping":"endpoint-independent","filtering":"address-dependent",
           "stunServer":"stunprotocol","publicIp":"198.51.100.1",
           "upnp":{"available":true,"externalIp":"198.51.100.1"},"cgnat":false,"ipv6":false,
           "code":1})"},
      {"first server has no real alternate, second has the older attribute",
       "",
       "",
       {{.primary = kA, .claimedAlternate = kA},
        {.primary = kC, .alternate = kD, .changedAddressOnly = true}},
       {kServer, std::string(kC) + ":3478"},
       {},
       "",
       R"({"mapping":"endpoint-independent","filtering":"endpoint-independent",
           "stunServer":"kestru","publicIp":"192.0.2.2","upnp":{"available":false},
           "cgnat":null,"ipv6":false,"code":1})"},
      {"first server has no alternate address, the second one does",
       "masquerade random",
       "",
       {{.primary = kA}, rfc5780(kC, kD)},
       {kServer, std::string(kC) + ":3478"},
       {},
       "",
       R"({"mapping":"address-and-port-dependent","filtering":"address-and-port-dependent",
           "stunServer":"kestru","publicIp":"198.51.100.1","upnp":{"available":false},
           "cgnat":null,"ipv6":false,"code":1})"},
      {"silent servers, two fallbacks agree",
       "masquerade",
       "",
       {plain(kC, true), plain(kD)},
       {kSilent},
       {std::string(kC) + ":19302", std::string(kC) + ":19305", std::string(kD) + ":19302"},
       "",
       R"({"mapping":"endpoint-independent","filtering":null,"stunServer":"google",
           "publicIp":"198.51.100.1","upnp":{"available":false},"cgnat":null,"ipv6":false,
           "code":1})"},
      {"silent servers, fallbacks behind a random NAT",
       "masquerade random",
       "",
       {plain(kC, true), plain(kD)},
       {kSilent},
       {std::string(kC) + ":19302", std::string(kD) + ":19302"},
       "",
       R"({"mapping":"address-and-port-dependent","filtering":null,"stunServer":"google",
           "publicIp":"198.51.100.1","upnp":{"available":false},"cgnat":null,"ipv6":false,
           "code":1})"},
      {"one fallback answers",
       "masquerade",
       "",
       {plain(kC)},
       {kSilent},
       {std::string(kD) + ":19302", std::string(kC) + ":19302"},
       "",
       R"({"mapping":null,"filtering":null,"stunServer":"google","publicIp":"198.51.100.1",
           "upnp":{"available":false},"cgnat":null,"ipv6":false,"code":1})"},
      {"nothing answers, the gateway is behind carrier-grade NAT",
       "masquerade",
       "",
       {},
       {kSilent},
       {std::string(kC) + ":19302"},
       "100.72.1.9",
       R"({"mapping":null,"filtering":null,"stunServer":"","publicIp":"",
           "upnp":{"available":true,"externalIp":"100.72.1.9"},"cgnat":true,"ipv6":false,
           "code":24006,"message":"no STUN server answered"})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Nothing for coturn to play in a case without servers or with odd ones.
    if (real && (c.peers.empty() || std::ranges::any_of(c.peers, scripted))) continue;
    SCOPED_TRACE(c.name);
    RoutedPath path("nat" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    ASSERT_EQ(path.Create(), "");
    for (const char* extra : {kB, kC, kD}) ASSERT_TRUE(path.AddTargetAddress(extra));
    if (!c.masquerade.empty() || !c.inbound.empty()) {
      ASSERT_EQ(path.router().Exec({"nft", natRules(c.masquerade, c.inbound)}), 0);
    }
    Servers servers(path.target(), c.peers, real);
    ASSERT_TRUE(servers.ok()) << servers.failure();
    NatEnv env;
    env.settings = {c.servers, c.fallback, ""};
    const std::string upnp = c.upnp;
    env.upnp = [upnp](const ctx::Context&) -> std::expected<IpAddress, std::string> {
      if (upnp.empty()) return std::unexpected(std::string("no UPnP gateway found"));
      return *IpAddress::Parse(upnp);
    };
    Service s{ServiceDeps{}};
    nlohmann::json got;
    {
      testnet::Enter inside(path.client());
      ASSERT_TRUE(inside.ok());
      got = nlohmann::json::parse(NATTest(s, "", env).ToJson().Dump());
    }
    EXPECT_EQ(got, nlohmann::json::parse(c.want)) << got.dump();
  }
}

TEST(NatNetns, VerdictsOfRealNatsAgainstCoturn) {
  if (auto why = testnet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = testing::PeersUnavailable(); !why.empty()) GTEST_SKIP() << why;
  verdictsOfRealNats(true);
}

TEST(NatNetns, VerdictsOfRealNatsAgainstOurServer) {
  if (auto why = testnet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  verdictsOfRealNats(false);
}

// The whole test with nothing injected: coturn beyond a masquerading router
// that runs miniupnpd, which learns its public address from the same coturn,
// so the gateway's and STUN's addresses agree and there is no carrier-grade
// NAT.
TEST(NatNetns, GatewayAndServerAgreeOnThePublicAddress) {
  if (auto why = testnet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = testing::PeersUnavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr const char* kLanRouter = "192.168.77.1";
  constexpr const char* kLanClient = "192.168.77.2";
  RoutedPath path("natgw" + std::to_string(::getpid()));
  ASSERT_EQ(path.Create(), "");
  ASSERT_TRUE(path.AddTargetAddress(kB));
  ASSERT_EQ(path.router().Exec({"nft", natRules("masquerade", "")}), 0);
  ASSERT_EQ(path.router().Exec({"ip", "addr", "add", std::string(kLanRouter) + "/24", "dev", "r0"}),
            0);
  ASSERT_EQ(path.client().Exec({"ip", "addr", "add", std::string(kLanClient) + "/24", "dev", "c0"}),
            0);
  // miniupnpd answers searches from its own LAN only.
  ASSERT_EQ(
      path.client().Exec({"ip", "route", "add", "239.0.0.0/8", "dev", "c0", "src", kLanClient}), 0);
  Coturn stun(path.target(), {{kA, kB}});
  ASSERT_TRUE(stun.ok()) << stun.Output();
  testing::Miniupnpd gateway(
      path.router(),
      {.wanInterface = "r1", .lanAddress = std::string(kLanRouter) + "/24", .stunServer = kA});
  ASSERT_TRUE(gateway.ok()) << gateway.Output();
  NatEnv env;
  env.settings = {{kServer}, {}, ""};
  Service s{ServiceDeps{}};
  nlohmann::json got;
  {
    testnet::Enter inside(path.client());
    ASSERT_TRUE(inside.ok());
    got = nlohmann::json::parse(NATTest(s, "", env).ToJson().Dump());
  }
  EXPECT_EQ(got, nlohmann::json::parse(R"({"mapping":"endpoint-independent",
      "filtering":"address-and-port-dependent","stunServer":"stunprotocol",
      "publicIp":"198.51.100.1","upnp":{"available":true,"externalIp":"198.51.100.1"},
      "cgnat":false,"ipv6":false,"code":1})"))
      << got.dump() << gateway.Output();
}

}  // namespace
}  // namespace kestru::nettest
