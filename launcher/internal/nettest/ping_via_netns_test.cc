// Relay ping over a routed path of namespaces, with the development relay
// really probing: the entry relay on the router, the exit relay on the
// target host, and the kernel answering the relays' probes. The test thread
// moves into the client namespace, so every probe leaves from there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>

#include "launcher/internal/nettest/ping_via.h"
#include "launcher/internal/nettest/pingd_conn.h"
#include "launcher/internal/nettest/pingd_wire.h"
#include "launcher/internal/nettest/service.h"
#include "launcher/internal/nettest/testnet.h"
#include "tests/support/child.h"

namespace kestru::nettest {
namespace {

using namespace std::chrono_literals;
using testnet::RoutedPath;

constexpr const char* kSecondTarget = "198.51.100.20";

// Echo requests a namespace's kernel has answered so far.
long InEchos(const testnet::Namespace& ns) {
  std::string snmp;
  if (ns.Exec({"cat", "/proc/net/snmp"}, &snmp) != 0) return -1;
  std::istringstream in(snmp);
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (!names.starts_with("Icmp:")) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "InEchos") return std::stol(value);
    }
  }
  return -1;
}

class PingViaNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testnet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    path_ = std::make_unique<RoutedPath>("v" + std::to_string(::getpid()));
    ASSERT_EQ(path_->Create(), "");
    ASSERT_TRUE(path_->AddTargetAddress(kSecondTarget));
    scratch_ = ::testing::TempDir() + "pingvia-netns-" + std::to_string(::getpid());
    inside_ = std::make_unique<testnet::Enter>(path_->client());
    ASSERT_TRUE(inside_->ok());
  }
  void TearDown() override {
    inside_.reset();
    relays_.clear();
    path_.reset();
  }

  // Starts pingd in `ns` on `address` and waits until it answers an echo
  // from the client.
  void StartRelay(const testnet::Namespace& ns, const std::string& address,
                  std::vector<std::string> extra) {
    std::vector<std::string> args = {"netns", "exec", ns.name(), PINGD_BINARY, "--listen", address};
    args.insert(args.end(), extra.begin(), extra.end());
    relays_.push_back(std::make_unique<testing::Child>(
        "ip", args, std::map<std::string, std::string>{}, scratch_ + "-" + ns.name() + ".log",
        testing::SpawnOptions{.nullInput = true, .searchPath = true}));
    auto conn = PingdConn::dial({*IpAddress::Parse(address), kPingdPort}, kPlainEcho);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    const bool up = testing::WaitFor(
        [&] { return (*conn)->probe(ctx::Context::Background(), {}, 200ms).answered; }, 10s);
    ASSERT_TRUE(up) << "pingd did not answer on " << address;
  }

  PingViaResult Run(const Route& route, const std::string& target, const std::string& protocol) {
    ServiceDeps deps;
    Service service(deps);
    PingOpts opts;
    opts.count = 3;
    opts.intervalMs = 50;
    opts.timeoutMs = 1000;
    opts.protocol = protocol;
    return PingVia(service, "", route, target, opts);
  }

  std::unique_ptr<RoutedPath> path_;
  std::string scratch_;
  std::unique_ptr<testnet::Enter> inside_;
  std::vector<std::unique_ptr<testing::Child>> relays_;
};

TEST_F(PingViaNetns, RelaysProbingForReal) {
  // A veth pair answers in microseconds, below the floor for a relay's
  // measurement; the added millisecond makes the legs read like distance.
  StartRelay(path_->router(), RoutedPath::kRouterNear, {"--probe", "--probe-add-ms", "1"});
  StartRelay(path_->target(), RoutedPath::kTarget, {"--probe", "--probe-add-ms", "1"});
  struct Case {
    const char* name;
    Route route;
    const char* target;
    const char* protocol;
    int received;
    bool entryToExitMeasured;
  } cases[] = {
      {"multi-server, icmp",
       {{RoutedPath::kRouterNear}, RoutedPath::kTarget},
       kSecondTarget,
       "icmp",
       3,
       true},
      // Nobody listens on the probed port: the refusal is the answer.
      {"multi-server, udp",
       {{RoutedPath::kRouterNear}, RoutedPath::kTarget},
       kSecondTarget,
       "udp",
       3,
       true},
      {"single server",
       {{RoutedPath::kRouterNear}, RoutedPath::kRouterNear},
       RoutedPath::kTarget,
       "icmp",
       3,
       false},
      {"target nobody holds",
       {{RoutedPath::kRouterNear}, RoutedPath::kTarget},
       RoutedPath::kNowhere,
       "icmp",
       0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = Run(c.route, c.target, c.protocol);
    ASSERT_EQ(out.result.code, 1) << out.result.message;
    ASSERT_EQ(out.results.size(), 1u);
    const auto& r = out.results[0];
    EXPECT_EQ(r.result.code, 1) << r.result.message;
    EXPECT_EQ(r.stats.sent, 3);
    EXPECT_EQ(r.stats.received, c.received);
    EXPECT_GT(r.legs.pcToEntry, 0);
    EXPECT_EQ(r.legs.entryToExit > 1, c.entryToExitMeasured);
    if (c.received > 0) {
      EXPECT_GT(r.legs.exitToTarget, 1);
    }
    EXPECT_EQ(out.legs.has_value(), c.received > 0);
  }
}

TEST_F(PingViaNetns, ModelledForwardsSendNothing) {
  StartRelay(path_->router(), RoutedPath::kRouterNear, {"--model-rtt-us", "9000"});
  const long before = InEchos(path_->target());
  ASSERT_GE(before, 0);
  const auto out =
      Run({{RoutedPath::kRouterNear}, RoutedPath::kRouterNear}, RoutedPath::kTarget, "icmp");
  ASSERT_EQ(out.result.code, 1) << out.result.message;
  EXPECT_EQ(out.results[0].stats.received, 3);
  EXPECT_EQ(out.results[0].legs.exitToTarget, 9);
  EXPECT_EQ(InEchos(path_->target()), before);
}

}  // namespace
}  // namespace kestru::nettest
