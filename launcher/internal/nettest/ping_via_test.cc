// Relay ping against development relays on loopback: validation, the
// composition of the three legs, reply forms, the relay-RTT floor,
// progress, cancellation and short names from the node directory.

#include "launcher/internal/nettest/ping_via.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "launcher/internal/httpstest/stand_in.h"
#include "launcher/internal/httpstest/test_ca.h"
#include "launcher/internal/nettest/directory.h"
#include "launcher/internal/nettest/pathtool.h"
#include "launcher/internal/nettest/pingd_wire.h"
#include "launcher/internal/nettest/service.h"
#include "launcher/internal/testsupport/testsupport.h"
#include "tools/pingd/server.h"

namespace kestru::nettest {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A development relay on loopback with the given options.
std::unique_ptr<pingd::Server> Relay(std::vector<std::string> args = {}) {
  args.insert(args.end(), {"--port", "0"});
  const auto options = pingd::ParseOptions(args);
  EXPECT_TRUE(options.has_value()) << options.error();
  auto server = pingd::Server::Start(*options);
  EXPECT_TRUE(server.has_value()) << server.error();
  return server ? std::move(*server) : nullptr;
}

std::string At(const pingd::Server& relay) { return "127.0.0.1:" + std::to_string(relay.port()); }

// A directory answered from memory; the answers can be changed in between.
class MemorySource final : public DirectorySource {
 public:
  struct Script {
    std::mutex mu;
    std::expected<std::string, std::string> answer = std::unexpected("not set");
    int fetches = 0;
  };
  explicit MemorySource(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::expected<std::string, std::string> Get(const ctx::Context&) override {
    std::lock_guard lock(s_->mu);
    ++s_->fetches;
    return s_->answer;
  }

 private:
  std::shared_ptr<Script> s_;
};

struct Harness {
  std::mutex mu;
  std::vector<nlohmann::json> events;
  std::atomic<bool> session{false};
  std::shared_ptr<MemorySource::Script> script = std::make_shared<MemorySource::Script>();
  NodeDirectory::Clock::time_point now = NodeDirectory::Clock::time_point{} + 24h;
  std::shared_ptr<RelayNames> names = std::make_shared<NodeDirectory>(
      std::make_unique<MemorySource>(script), [this] { return now; });
  Service service{deps()};

  ServiceDeps deps() {
    ServiceDeps d;
    d.emit = [this](json::Value e) {
      std::lock_guard lock(mu);
      events.push_back(nlohmann::json::parse(e.Dump()));
    };
    d.inSession = [this] { return session.load(); };
    d.relayNames = names;
    return d;
  }

  nlohmann::json run(const Route& route, const std::string& target, const std::string& options,
                     const std::string& requestId = "") {
    PingOpts opts;
    const auto decoded = DecodeJson(nlohmann::json::parse(options), opts);
    EXPECT_TRUE(decoded.has_value());
    return nlohmann::json::parse(PingVia(service, requestId, route, target, opts).ToJson().Dump());
  }
};

// Replies on a loaded machine can take a while; a lost one costs a second.
constexpr const char* kFast = R"({"count": 3, "intervalMs": 50, "timeoutMs": 1000})";

TEST(PingViaValidation, RefusedBeforeAnyTraffic) {
  Harness h;
  h.script->answer = std::string(R"({"fra-1": {"id": "f1", "address": "198.51.100.7"}})");
  const std::vector<std::string> five(5, "198.51.100.1");
  struct Case {
    const char* name;
    Route route;
    std::string target;
    std::string options;
    int code;
    std::string message;
  } cases[] = {
      {"protocol in upper case",
       {{"198.51.100.1"}, "198.51.100.2"},
       "203.0.113.9",
       R"({"protocol": "TCP"})",
       24000,
       "protocol must be icmp, tcp or udp"},
      {"count above 1000",
       {{"198.51.100.1"}, "198.51.100.2"},
       "203.0.113.9",
       R"({"count": 1001})",
       24000,
       "count must be 1–1000"},
      {"interval too short",
       {{"198.51.100.1"}, "198.51.100.2"},
       "203.0.113.9",
       R"({"intervalMs": 10})",
       24000,
       "intervalMs must be 50–60000"},
      {"ttl with udp",
       {{"198.51.100.1"}, "198.51.100.2"},
       "203.0.113.9",
       R"({"protocol": "udp", "ttl": 5})",
       24000,
       "ttl is only supported with icmp"},
      {"size out of range",
       {{"198.51.100.1"}, "198.51.100.2"},
       "203.0.113.9",
       R"({"size": 70000})",
       24000,
       "size must be 0–65500"},
      {"no entries",
       {{}, "198.51.100.2"},
       "203.0.113.9",
       "{}",
       24000,
       "route needs 1–4 entries and an exit"},
      {"five entries",
       {five, "198.51.100.2"},
       "203.0.113.9",
       "{}",
       24000,
       "route needs 1–4 entries and an exit"},
      {"no exit",
       {{"198.51.100.1"}, ""},
       "203.0.113.9",
       "{}",
       24000,
       "route needs 1–4 entries and an exit"},
      {"private target",
       {{"198.51.100.1"}, "198.51.100.2"},
       "192.168.1.10",
       "{}",
       24004,
       "target must be a public address: 192.168.1.10"},
      {"mapped private target",
       {{"198.51.100.1"}, "198.51.100.2"},
       "::ffff:10.0.0.1",
       "{}",
       24004,
       "target must be a public address: ::ffff:10.0.0.1"},
      {"host name target",
       {{"198.51.100.1"}, "198.51.100.2"},
       "example.com",
       "{}",
       24000,
       "target must be an IPv4 address: example.com"},
      {"IPv6 target",
       {{"198.51.100.1"}, "198.51.100.2"},
       "2001:db8::1",
       "{}",
       24000,
       "target must be an IPv4 address: 2001:db8::1"},
      {"exit port 0",
       {{"198.51.100.1"}, "198.51.100.2:0"},
       "203.0.113.9",
       "{}",
       24000,
       "bad port in 198.51.100.2:0"},
      {"exit port not a number",
       {{"198.51.100.1"}, "fra-1:x"},
       "203.0.113.9",
       "{}",
       24000,
       "bad port in fra-1:x"},
      {"exit name with a dot",
       {{"198.51.100.1"}, "relay.example"},
       "203.0.113.9",
       "{}",
       24000,
       "not an IP address or LQN ShortName: relay.example"},
      {"unknown exit name",
       {{"198.51.100.1"}, "nowhere"},
       "203.0.113.9",
       "{}",
       24003,
       "unknown LQN \"nowhere\""},
      {"exit checked before entries",
       {{"a.b"}, "nowhere"},
       "203.0.113.9",
       "{}",
       24003,
       "unknown LQN \"nowhere\""},
      {"first bad entry",
       {{"fra-1", "x y", "[::1]:70000"}, "f1"},
       "203.0.113.9",
       "{}",
       24000,
       "not an IP address or LQN ShortName: x y"},
      {"entry port above 65535",
       {{"[2001:db8::1]:70000"}, "f1"},
       "203.0.113.9",
       "{}",
       24000,
       "bad port in [2001:db8::1]:70000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = h.run(c.route, c.target, c.options);
    EXPECT_EQ(out["code"], c.code);
    EXPECT_EQ(out["message"], c.message);
    EXPECT_EQ(out["results"], nlohmann::json::array());
    EXPECT_FALSE(out.contains("legs"));
    EXPECT_EQ(out["composed"], true);
  }
}

TEST(PingViaValidation, RouteObjectsThatDoNotDecode) {
  struct Case {
    const char* json;
    const char* error;  // empty when it decodes
  } cases[] = {
      {R"({"ENTRIES": ["a", "b:1"], "Exit": "c"})", ""},
      {"null", ""},
      {R"({"entries": null, "exit": null, "other": 5})", ""},
      {R"(["a"])", "route must be an object"},
      {R"({"entries": "a"})", "entries must be an array of strings"},
      {R"({"entries": ["a", 5]})", "entries must be an array of strings"},
      {R"({"exit": 7})", "exit must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Route route;
    const auto decoded = DecodeJson(nlohmann::json::parse(c.json), route);
    if (*c.error == 0) {
      EXPECT_TRUE(decoded.has_value()) << decoded.error();
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
  Route route;
  ASSERT_TRUE(
      DecodeJson(nlohmann::json::parse(R"({"ENTRIES": ["a", "b:1"], "Exit": "c"})"), route));
  EXPECT_THAT(route.entries, ElementsAre("a", "b:1"));
  EXPECT_EQ(route.exit, "c");
}

TEST(PingViaValidation, DirectoryThatCannotBeFetchedOnFirstUse) {
  Harness h;
  h.script->answer = std::unexpected("HTTP 502");
  const auto out = h.run({{"198.51.100.1"}, "fra-1"}, "203.0.113.9", "{}");
  EXPECT_EQ(out["code"], 24006);
  EXPECT_EQ(out["message"], "LQN directory unavailable: HTTP 502");
}

TEST(PingViaValidation, RefusedDuringAGameSession) {
  Harness h;
  h.session = true;
  const auto out = h.run({{"198.51.100.1"}, "198.51.100.2"}, "203.0.113.9", "{}");
  EXPECT_EQ(out["code"], 24001);
  EXPECT_EQ(out["message"], "a game session is running");
}

TEST(PingdAddrTest, FormsOfARelayAddress) {
  Harness h;
  h.script->answer = std::string(R"({"fra-1": {"id": "F1", "address": "198.51.100.7"}})");
  struct Case {
    const char* text;
    const char* ip;
    std::uint16_t port;
  } cases[] = {
      {"198.51.100.1", "198.51.100.1", 11580},     {"198.51.100.1:9000", "198.51.100.1", 9000},
      {"[2001:db8::1]:9000", "2001:db8::1", 9000}, {"[2001:db8::1]", "2001:db8::1", 11580},
      {"2001:db8::1", "2001:db8::1", 11580},       {"FRA-1", "198.51.100.7", 11580},
      {"f1:65535", "198.51.100.7", 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto addr = pingdAddr(ctx::Context::Background(), c.text, h.names.get());
    ASSERT_TRUE(addr.has_value()) << addr.error();
    EXPECT_EQ(addr->ip.String(), c.ip);
    EXPECT_EQ(addr->port, c.port);
  }
  const std::string tooLong(33, 'a');
  EXPECT_EQ(pingdAddr(ctx::Context::Background(), tooLong, h.names.get()).error(),
            "not an IP address or LQN ShortName: " + tooLong);
  // Names never go to DNS, and without a directory they cannot be had.
  EXPECT_EQ(lookupCode(pingdAddr(ctx::Context::Background(), "fra-1", nullptr).error()), 24006);
}

TEST(ForwardTargetTest, OnlyPublicIpv4) {
  for (const char* blocked :
       {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.1", "127.0.0.1", "169.254.10.10",
        "0.0.0.0", "224.0.0.1", "239.255.255.250"}) {
    SCOPED_TRACE(blocked);
    ASSERT_FALSE(forwardTarget(blocked).has_value());
    EXPECT_EQ(forwardTarget(blocked).error().code, 24004);
  }
  for (const char* allowed : {"172.32.0.1", "172.15.255.255", "198.51.100.9", "::ffff:8.8.4.4",
                              "100.64.0.1", "255.255.255.255"}) {
    SCOPED_TRACE(allowed);
    EXPECT_TRUE(forwardTarget(allowed).has_value());
  }
}

TEST(PingViaLoopback, ProblemsOfOneEntryStayInItsRecord) {
  Harness h;
  auto relay = Relay();
  ASSERT_NE(relay, nullptr);
  // A connected socket to the broadcast address is refused by the system.
  auto out = h.run({{"255.255.255.255", At(*relay)}, At(*relay)}, "203.0.113.9", kFast);
  ASSERT_EQ(out["code"], 1) << out.dump();
  ASSERT_EQ(out["results"].size(), 2u);
  EXPECT_EQ(out["results"][0]["code"], 24006);
  EXPECT_EQ(out["results"][0]["message"], "connect: Permission denied");
  EXPECT_EQ(out["results"][0]["rtts"], nlohmann::json::array());
  EXPECT_EQ(out["results"][1]["code"], 1);
  EXPECT_EQ(out["results"][1]["received"], 3);
  EXPECT_EQ(out["legs"], out["results"][1]["legs"]);

  // The entry relay pings the exit by IPv4 only.
  out = h.run({{At(*relay)}, "[::1]:" + std::to_string(relay->port())}, "203.0.113.9", kFast);
  ASSERT_EQ(out["code"], 1) << out.dump();
  EXPECT_EQ(out["results"][0]["code"], 24000);
  EXPECT_EQ(out["results"][0]["message"], "exit must be an IPv4 address for a multi-server route");
  EXPECT_EQ(out["results"][0]["sent"], 0);
  EXPECT_FALSE(out.contains("legs"));
  EXPECT_EQ(relay->requests(0xA0), 3u);  // only the first run's echoes
}

TEST(PingViaLoopback, SecondRunWhileOneRunsIsRefused) {
  Harness h;
  auto relay = Relay();
  ASSERT_NE(relay, nullptr);
  nlohmann::json first;
  std::jthread running([&] {
    first = h.run({{At(*relay)}, At(*relay)}, "203.0.113.9", R"({"count": 1000, "intervalMs": 50})",
                  "long-run");
  });
  // The first run is admitted once it reports progress.
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lock(h.mu);
    return !h.events.empty();
  }));
  const auto second = h.run({{At(*relay)}, At(*relay)}, "203.0.113.9", kFast, "other");
  EXPECT_EQ(second["code"], 24002);
  EXPECT_EQ(second["message"], "pingVia is already running");
  const auto sameId = h.run({{At(*relay)}, At(*relay)}, "203.0.113.9", kFast, "long-run");
  EXPECT_EQ(sameId["code"], 24002);  // the kind is checked first
  h.service.Cancel("long-run");
  running.join();
  EXPECT_EQ(first["code"], 24007);
}

TEST(PingViaLoopback, SingleServerRouteComposesTwoLegs) {
  Harness h;
  auto relay = Relay({"--model-rtt-us", "5000"});
  ASSERT_NE(relay, nullptr);
  const auto out = h.run({{At(*relay)}, At(*relay)}, "203.0.113.9", kFast);
  ASSERT_EQ(out["code"], 1) << out.dump();
  ASSERT_EQ(out["results"].size(), 1u);
  const auto& r = out["results"][0];
  EXPECT_EQ(r["target"], "203.0.113.9");
  EXPECT_EQ(r["ip"], "203.0.113.9");
  EXPECT_EQ(r["entry"], At(*relay));
  EXPECT_FALSE(r.contains("replyFrom"));
  EXPECT_EQ(r["code"], 1);
  EXPECT_EQ(r["sent"], 3);
  EXPECT_EQ(r["received"], 3);
  EXPECT_EQ(r["legs"]["entryToExit"], 0);
  EXPECT_EQ(r["legs"]["exitToTarget"], 5);
  for (const auto& rtt : r["rtts"]) EXPECT_GT(rtt.get<double>(), 5);
  EXPECT_EQ(out["legs"], r["legs"]);
  // One echo and one forward per round: no connection forwards to the exit.
  EXPECT_EQ(relay->requests(0xA0), 3u);
  EXPECT_EQ(relay->requests(kForwardIcmp), 3u);
}

TEST(PingViaLoopback, MultiServerRouteComposesThreeLegs) {
  struct Case {
    const char* name;
    const char* options;
    std::vector<std::string> exitArgs;
    std::uint8_t exitKind;  // what the exit relay is asked to do
    double exitToTarget;
  } cases[] = {
      {"icmp, long replies", kFast, {"--model-rtt-us", "7250"}, kForwardIcmp, 7.25},
      {"udp, short replies",
       R"({"count": 3, "intervalMs": 50, "protocol": "udp"})",
       {"--model-rtt-us", "7250", "--reply", "short"},
       kForwardUdp,
       7},
      {"tcp measures like icmp",
       R"({"count": 3, "intervalMs": 50, "protocol": "tcp"})",
       {"--model-rtt-us", "7250"},
       kForwardIcmp,
       7.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto entry = Relay({"--model-rtt-us", "3000"});
    auto exit = Relay(c.exitArgs);
    ASSERT_TRUE(entry && exit);
    const auto out = h.run({{At(*entry)}, At(*exit)}, "203.0.113.9", c.options);
    ASSERT_EQ(out["code"], 1) << out.dump();
    const auto& r = out["results"][0];
    EXPECT_EQ(r["received"], 3);
    EXPECT_EQ(r["legs"]["entryToExit"], 3);
    EXPECT_EQ(r["legs"]["exitToTarget"], c.exitToTarget);
    const double pcToEntry = r["legs"]["pcToEntry"];
    EXPECT_GT(pcToEntry, 0);
    // Each round is the sum of its three legs.
    EXPECT_NEAR(r["avg"].get<double>(), pcToEntry + 3 + c.exitToTarget, 0.002);
    EXPECT_EQ(entry->requests(0xA0), 3u);
    EXPECT_EQ(entry->requests(kForwardIcmp), 3u);  // the entry pings the exit by ICMP
    EXPECT_EQ(exit->requests(c.exitKind), 3u);
    EXPECT_EQ(exit->requests(0xA0), 0u);
  }
}

TEST(PingViaLoopback, RelayRttAtOrBelowOneTenthOfAMillisecondIsNoAnswer) {
  struct Case {
    std::vector<std::string> exitArgs;
    int received;
    double exitToTarget;
  } cases[] = {
      {{"--model-rtt-us", "0"}, 0, 0},
      {{"--model-rtt-us", "100"}, 0, 0},
      {{"--model-rtt-us", "200"}, 2, 0.2},
      {{"--model-rtt-us", "400", "--reply", "short"}, 0, 0},  // 0 whole ms
      {{"--model-rtt-us", "1000", "--reply", "short"}, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.exitArgs));
    Harness h;
    auto entry = Relay();
    auto exit = Relay(c.exitArgs);
    ASSERT_TRUE(entry && exit);
    const auto out = h.run({{At(*entry)}, At(*exit)}, "203.0.113.9",
                           R"({"count": 2, "intervalMs": 50, "timeoutMs": 1000})");
    const auto& r = out["results"][0];
    EXPECT_EQ(r["received"], c.received);
    EXPECT_EQ(r["legs"]["exitToTarget"], c.exitToTarget);
    EXPECT_EQ(r["code"], 1);  // the entry answered
    EXPECT_EQ(out.contains("legs"), c.received > 0);
  }
}

TEST(PingViaLoopback, SilentEntryAndBestEntry) {
  Harness h;
  auto slow = Relay({"--delay-ms", "60"});
  auto fast = Relay();
  auto exit = Relay({"--model-rtt-us", "2000"});
  ASSERT_TRUE(slow && fast && exit);
  // A loopback port that nobody listens on: the probes are refused.
  std::string silent;
  {
    auto gone = Relay();
    silent = At(*gone);
  }
  const auto out = h.run({{silent, At(*slow), At(*fast)}, At(*exit)}, "203.0.113.9", kFast);
  ASSERT_EQ(out["code"], 1) << out.dump();
  const auto& results = out["results"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["entry"], silent);
  EXPECT_EQ(results[0]["code"], 24006);
  EXPECT_EQ(results[0]["message"], "entry server didn't answer");
  EXPECT_EQ(results[0]["received"], 0);
  EXPECT_EQ(results[0]["sent"], 3);
  EXPECT_EQ(results[0]["rtts"], nlohmann::json::parse("[null,null,null]"));
  EXPECT_EQ(results[1]["received"], 3);
  EXPECT_GE(results[1]["legs"]["pcToEntry"].get<double>(), 60);
  EXPECT_EQ(results[2]["received"], 3);
  EXPECT_EQ(out["legs"], results[2]["legs"]);
}

TEST(PingViaLoopback, LossAndDuplicatesOnTheWay) {
  Harness h;
  auto entry = Relay({"--duplicate", "100"});
  auto exit = Relay({"--loss", "100"});
  ASSERT_TRUE(entry && exit);
  const auto out = h.run({{At(*entry)}, At(*exit)}, "203.0.113.9",
                         R"({"count": 3, "intervalMs": 50, "timeoutMs": 1000})");
  const auto& r = out["results"][0];
  EXPECT_EQ(r["code"], 1);
  EXPECT_EQ(r["sent"], 3);
  EXPECT_EQ(r["received"], 0);  // the exit leg never answered
  EXPECT_GT(r["legs"]["pcToEntry"].get<double>(), 0);
  EXPECT_GT(r["legs"]["entryToExit"].get<double>(), 0);
  EXPECT_EQ(r["legs"]["exitToTarget"], 0);
  EXPECT_FALSE(out.contains("legs"));
}

TEST(PingViaLoopback, ProgressPerEntryAndEntriesGivenTwiceShareACounter) {
  Harness h;
  auto relay = Relay();
  // An entry that never answers keeps the run going past the first ticks,
  // long after the two quick runs of the shared entry have finished.
  auto silent = Relay({"--loss", "100"});
  ASSERT_TRUE(relay && silent);
  const auto out = h.run({{At(*relay), At(*relay), At(*silent)}, At(*relay)}, "203.0.113.9",
                         R"({"count": 4, "intervalMs": 50, "timeoutMs": 2500})", "req-1");
  ASSERT_EQ(out["code"], 1) << out.dump();
  std::lock_guard lock(h.mu);
  std::vector<nlohmann::json> shared;
  for (const auto& e : h.events) {
    if (e["entry"] == At(*relay)) shared.push_back(e);
  }
  ASSERT_FALSE(shared.empty());
  const auto& first = shared.front();
  EXPECT_EQ(first["type"], "netprogress");
  EXPECT_EQ(first["requestId"], "req-1");
  EXPECT_EQ(first["test"], "pingVia");
  EXPECT_EQ(first["target"], "203.0.113.9");
  // One event per tick for the entry, counting the rounds of both its runs.
  EXPECT_EQ(shared.back()["sent"], 8);
  EXPECT_LE(shared.size(), 3u);
}

TEST(PingViaLoopback, CancelKeepsTheRoundsSoFar) {
  Harness h;
  auto relay = Relay();
  ASSERT_NE(relay, nullptr);
  std::jthread canceller([&] {
    // Cancel once the first progress event shows the run under way.
    testsupport::Eventually([&] {
      std::lock_guard lock(h.mu);
      return !h.events.empty();
    });
    h.service.Cancel("req-2");
  });
  const auto out = h.run({{At(*relay)}, At(*relay)}, "203.0.113.9",
                         R"({"count": 1000, "intervalMs": 100})", "req-2");
  EXPECT_EQ(out["code"], 24007);
  EXPECT_EQ(out["message"], "cancelled");
  const auto& r = out["results"][0];
  EXPECT_GE(r["sent"].get<int>(), 10);
  EXPECT_LT(r["sent"].get<int>(), 1000);
  // The measured rounds stay; a round still in flight when the run was
  // cancelled stops waiting and counts as lost.
  EXPECT_GE(r["received"].get<int>(), r["sent"].get<int>() / 2);
  EXPECT_EQ(r["rtts"].size(), r["sent"].get<std::size_t>());
}

// A relay address on loopback that reads every datagram and answers none.
class SilentRelay {
 public:
  SilentRelay() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    const int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), len) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) == 0) {
      port_ = ntohs(at.sin_port);
    }
    reader_ = std::jthread([this] {
      char buf[256];
      // Ends when shut down (0); every probe has a payload.
      while (::recv(fd_, buf, sizeof buf, 0) > 0) ++heard_;
    });
  }
  ~SilentRelay() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  std::string at() const { return "127.0.0.1:" + std::to_string(port_); }
  int heard() const { return heard_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> heard_{0};
  std::jthread reader_;
};

TEST(PingViaLoopback, RoundsGoOutOnScheduleWhileEarlierOnesWait) {
  // More rounds than a pool of waiting threads would hold, each waiting
  // far longer than the whole schedule takes to send.
  constexpr int kEntries = 4;
  constexpr int kRounds = 60;
  constexpr int kDatagrams = kEntries * kRounds * 2;  // an echo and a forward each
  SilentRelay relay;
  Harness h;
  std::atomic<int> heardAtFirstFinish{-1};
  std::jthread running([&] {
    h.run({std::vector<std::string>(kEntries, relay.at()), relay.at()}, "203.0.113.9",
          R"({"count": 60, "intervalMs": 50, "timeoutMs": 10000})", "silent");
  });
  // The first progress event means some round finished, here by running
  // out of time: every round must have gone out before that.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        bool finished;
        {
          std::lock_guard lock(h.mu);
          finished = !h.events.empty();
        }
        if (finished) heardAtFirstFinish = relay.heard();
        return finished || relay.heard() == kDatagrams;
      },
      60s));
  h.service.Cancel("silent");
  running.join();
  EXPECT_EQ(heardAtFirstFinish, -1) << "only " << heardAtFirstFinish << " of " << kDatagrams
                                    << " datagrams went out before the first round ran out";
  EXPECT_EQ(relay.heard(), kDatagrams);
}

TEST(PingViaLoopback, ShortNamesFromTheDirectoryAndOldCopyKept) {
  Harness h;
  auto entry = Relay({"--model-rtt-us", "1500"});
  auto exit = Relay({"--model-rtt-us", "2500"});
  ASSERT_TRUE(entry && exit);
  h.script->answer = std::string(
      R"({"fra-1": {"id": "F1", "address": "127.0.0.1"}, "ams-2": {"address": "127.0.0.1"}})");
  const Route route{{"FRA-1:" + std::to_string(entry->port())},
                    "ams-2:" + std::to_string(exit->port())};
  auto out = h.run(route, "203.0.113.9", kFast);
  ASSERT_EQ(out["code"], 1) << out.dump();
  EXPECT_EQ(out["results"][0]["entry"], route.entries[0]);
  EXPECT_EQ(out["legs"]["entryToExit"], 1.5);
  EXPECT_EQ(out["legs"]["exitToTarget"], 2.5);

  // Eleven minutes on the directory is fetched again; it fails and the old
  // copy still answers.
  h.now += 11min;
  h.script->answer = std::unexpected("HTTP 500");
  out = h.run(route, "203.0.113.9", kFast);
  EXPECT_EQ(out["code"], 1) << out.dump();
  EXPECT_EQ(out["results"][0]["received"], 3);
  EXPECT_EQ(h.script->fetches, 3);  // the exit's lookup and the entry's each tried
}

TEST(PingViaLoopback, ShortNamesThroughTheHttpsDirectory) {
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(v);
  }
  auto relay = Relay({"--model-rtt-us", "4000"});
  ASSERT_NE(relay, nullptr);
  auto ca = httpstest::TestCa::Create("relay test authority");
  ASSERT_TRUE(ca.has_value()) << ca.error();
  auto client = ca->IssueClient("launcher");
  ASSERT_TRUE(client.has_value());
  auto server = httpstest::HttpsStandIn::StartRequiringClientCert(
      *ca, [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"par-3": {"id": "p3", "address": "127.0.0.1"}})", "application/json");
      });
  ASSERT_TRUE(server.has_value()) << server.error();
  const std::string dir = ::testing::TempDir();
  const auto write = [&](const std::string& name, const std::string& text) {
    const std::string path = dir + "/relay-" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
  };
  PathToolSettings settings{
      (*server)->Url("/api/proxy/"), write("client.pem", httpstest::CertPem(client->cert.get())),
      write("client.key", httpstest::KeyPem(client->key.get())), write("ca.pem", ca->CertPem())};

  ServiceDeps deps;
  deps.relayNames = std::make_shared<NodeDirectory>(pathtoolClient(settings));
  Service service(deps);
  PingOpts opts;
  opts.count = 2;
  opts.intervalMs = 50;
  const std::string name = "p3:" + std::to_string(relay->port());
  const auto out = PingVia(service, "", {{name}, name}, "198.51.100.20", opts);
  ASSERT_EQ(out.result.code, 1) << out.result.message;
  EXPECT_EQ(out.results[0].stats.received, 2);
  EXPECT_EQ(out.results[0].legs.exitToTarget, 4);
  EXPECT_EQ((*server)->requests(), 1);  // one fetch serves both lookups
}

}  // namespace
}  // namespace kestru::nettest
