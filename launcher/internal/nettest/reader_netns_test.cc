// Over a routed path of namespaces: relay readers that outlast a firewall
// that rejected their datagrams for a while, and ICMP diagnostics run by a
// user who may not send ICMP.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "launcher/internal/ctx/tasks.h"
#include "launcher/internal/nettest/path_mtu.h"
#include "launcher/internal/nettest/ping.h"
#include "launcher/internal/nettest/ping_via.h"
#include "launcher/internal/nettest/service.h"
#include "launcher/internal/nettest/testnet.h"
#include "launcher/internal/nettest/udp_echo.h"
#include "launcher/internal/testsupport/testsupport.h"
#include "tools/pingd/options.h"
#include "tools/pingd/server.h"

namespace kestru::nettest {
namespace {

using namespace std::chrono_literals;
using testnet::RoutedPath;

class ReaderNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testnet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    path_ = std::make_unique<RoutedPath>("rd" + std::to_string(::getpid()));
    ASSERT_EQ(path_->Create(), "");
  }
  void TearDown() override {
    relay_.reset();
    path_.reset();
  }

  // The relay in the target namespace; its "address:port".
  std::string startRelay() {
    const auto options = pingd::ParseOptions({"--listen", RoutedPath::kTarget, "--port", "0"});
    EXPECT_TRUE(options.has_value());
    testnet::Enter inside(path_->target());
    EXPECT_TRUE(inside.ok());
    auto server = pingd::Server::Start(*options);
    EXPECT_TRUE(server.has_value()) << server.error();
    if (!server) return "";
    relay_ = std::move(*server);
    return std::string(RoutedPath::kTarget) + ":" + std::to_string(relay_->port());
  }

  // The target host rejects datagrams to the relay with this ICMP answer.
  bool reject(const std::string& answer) {
    const auto& ns = path_->target();
    return ns.Exec({"nft", "add table ip reject_relay"}) == 0 &&
           ns.Exec({"nft", "add chain ip reject_relay input",
                    "{ type filter hook input priority 0; }"}) == 0 &&
           ns.Exec({"nft", "add rule ip reject_relay input udp dport",
                    std::to_string(relay_->port()), "reject with icmp type", answer}) == 0;
  }
  void stopRejecting() { path_->target().Exec({"nft", "delete table ip reject_relay"}); }

  std::unique_ptr<RoutedPath> path_;
  std::unique_ptr<pingd::Server> relay_;
};

// The ICMP answers a firewall may give, each reported on a connected socket.
constexpr const char* kRejections[] = {"port-unreachable", "admin-prohibited", "host-prohibited",
                                       "prot-unreachable"};

TEST_F(ReaderNetns, UdpEchoCountsRepliesAfterAFirewallStopsRejecting) {
  const std::string relay = startRelay();
  ASSERT_FALSE(relay.empty());
  for (const char* answer : kRejections) {
    SCOPED_TRACE(answer);
    ASSERT_TRUE(reject(answer));
    Service s{ServiceDeps{}};
    testnet::Enter inside(path_->client());
    ASSERT_TRUE(inside.ok());
    // The rejection lasts the first of three seconds.
    const ctx::Timer lift(ctx::Context::Background(), 1s, [this] { stopRejecting(); });
    const auto r = UDPEcho(s, "", relay, {.ratePerSec = 20, .seconds = 3});
    EXPECT_EQ(r.result.code, kOK) << r.result.message;
    ASSERT_EQ(r.perSecond.size(), 3u);
    EXPECT_LT(r.perSecond[2].lost, r.perSecond[2].sent);
    EXPECT_GT(r.received, 20);
  }
}

TEST_F(ReaderNetns, RelayPingCountsRepliesAfterAFirewallStopsRejecting) {
  const std::string relay = startRelay();
  ASSERT_FALSE(relay.empty());
  for (const char* answer : kRejections) {
    SCOPED_TRACE(answer);
    ASSERT_TRUE(reject(answer));
    Service s{ServiceDeps{}};
    testnet::Enter inside(path_->client());
    ASSERT_TRUE(inside.ok());
    const ctx::Timer lift(ctx::Context::Background(), 1s, [this] { stopRejecting(); });
    const auto r = PingVia(s, "", {{relay}, relay}, "203.0.113.9",
                           {.count = 30, .intervalMs = 100, .timeoutMs = 300});
    ASSERT_EQ(r.results.size(), 1u);
    const auto& rtts = r.results[0].stats.rtts;
    ASSERT_EQ(rtts.size(), 30u);
    // The last second's rounds are answered.
    int lateAnswers = 0;
    for (std::size_t i = 20; i < rtts.size(); ++i) lateAnswers += rtts[i].has_value() ? 1 : 0;
    EXPECT_GT(lateAnswers, 5);
  }
}

// A user outside the namespace's ping group range, without raw sockets: the
// page hears that ICMP isn't allowed instead of a silent target.
TEST_F(ReaderNetns, IcmpWithoutTheRightToSendItSaysSo) {
  if (!testsupport::CanRunAsAnotherUser()) GTEST_SKIP() << "needs root to run as another user";
  ASSERT_TRUE(path_->AllowPingSockets(false));
  testnet::Enter inside(path_->client());
  ASSERT_TRUE(inside.ok());
  const auto outcome = testsupport::RunAs({}, [] {
    Service s{ServiceDeps{}};
    const auto ping = Ping(s, "", {RoutedPath::kTarget}, {.count = 2, .intervalMs = 50});
    const auto mtu = PathMTU(s, "", RoutedPath::kTarget);
    return std::to_string(ping.results.at(0).result.code) + " " +
           ping.results.at(0).result.message + "\n" + std::to_string(mtu.result.code) + " " +
           mtu.result.message;
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  const std::string denied =
      "24005 ICMP isn't allowed for this user (the system's ping group range leaves it out and it "
      "may not open raw sockets)";
  EXPECT_EQ(*outcome, denied + "\n" + denied);
}

}  // namespace
}  // namespace kestru::nettest
