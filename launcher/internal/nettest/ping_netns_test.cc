// Ping against the kernel of another host: a client namespace, a router and
// a target, joined by veth pairs. The test thread moves into the client
// namespace, so every probe leaves from there.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "launcher/internal/nettest/icmp.h"
#include "launcher/internal/nettest/ping.h"
#include "launcher/internal/nettest/service.h"
#include "launcher/internal/nettest/testnet.h"

namespace kestru::nettest {
namespace {

using namespace std::chrono_literals;
using testnet::RoutedPath;

constexpr std::uint16_t kTcpPort = 8000;
constexpr std::uint16_t kUdpPort = 7000;
constexpr std::uint16_t kClosedPort = 8001;

// A socket bound in the target namespace; closed at the end.
struct PeerSocket {
  int fd = -1;
  PeerSocket(const testnet::Namespace& ns, int type, std::uint16_t port) {
    testnet::Enter inside(ns);
    if (!inside.ok()) return;
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
      ::close(fd);
      fd = -1;
    }
  }
  ~PeerSocket() {
    if (fd >= 0) ::close(fd);
  }
};

class PingNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testnet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    path_ = std::make_unique<RoutedPath>(std::to_string(::getpid()));
    ASSERT_EQ(path_->Create(), "");
    tcp_ = std::make_unique<PeerSocket>(path_->target(), SOCK_STREAM, kTcpPort);
    udp_ = std::make_unique<PeerSocket>(path_->target(), SOCK_DGRAM, kUdpPort);
    ASSERT_GE(tcp_->fd, 0);
    ASSERT_GE(udp_->fd, 0);
    echo_ = std::jthread([fd = udp_->fd](std::stop_token stop) {
      char b[1500];
      while (!stop.stop_requested()) {
        sockaddr_in from{};
        socklen_t n = sizeof from;
        timeval tv{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const ssize_t got = ::recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got >= 0) ::sendto(fd, b, got, 0, reinterpret_cast<sockaddr*>(&from), n);
      }
    });
    inside_ = std::make_unique<testnet::Enter>(path_->client());
    ASSERT_TRUE(inside_->ok());
  }
  void TearDown() override {
    // Leave the namespace before it goes, then stop the peers.
    inside_.reset();
    if (echo_.joinable()) {
      echo_.request_stop();
      echo_.join();
    }
    udp_.reset();
    tcp_.reset();
    path_.reset();
  }

  Service& service() {
    if (!service_) {
      ServiceDeps deps;
      deps.emit = [this](json::Value e) {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(e));
      };
      service_ = std::make_unique<Service>(std::move(deps));
    }
    return *service_;
  }

  std::unique_ptr<RoutedPath> path_;
  std::unique_ptr<PeerSocket> tcp_, udp_;
  std::jthread echo_;
  std::unique_ptr<testnet::Enter> inside_;
  std::mutex mu_;
  std::vector<json::Value> events_;
  std::unique_ptr<Service> service_;
};

TEST_F(PingNetns, ProbesOfEveryKindReachTheTarget) {
  struct Case {
    const char* name;
    bool pingSockets;  // ICMP datagram sockets allowed, else raw
    PingOpts opts;
    std::string target;
    int received;
    std::string replyFrom;
  };
  const Case cases[] = {
      {"icmp, datagram socket", true, {.count = 3, .intervalMs = 50}, RoutedPath::kTarget, 3, ""},
      {"icmp, raw socket", false, {.count = 3, .intervalMs = 50}, RoutedPath::kTarget, 3, ""},
      {"icmp large payload",
       false,
       {.count = 2, .intervalMs = 50, .size = 4000},
       RoutedPath::kTarget,
       2,
       ""},
      {"ttl expires at the router, datagram socket",
       true,
       {.count = 2, .intervalMs = 50, .ttl = 1},
       RoutedPath::kTarget,
       2,
       RoutedPath::kRouterNear},
      {"ttl expires at the router, raw socket",
       false,
       {.count = 2, .intervalMs = 50, .ttl = 1},
       RoutedPath::kTarget,
       2,
       RoutedPath::kRouterNear},
      {"ttl just enough",
       false,
       {.count = 2, .intervalMs = 50, .ttl = 2},
       RoutedPath::kTarget,
       2,
       ""},
      {"no route behind the router",
       true,
       {.count = 2, .intervalMs = 50, .timeoutMs = 300},
       RoutedPath::kNowhere,
       0,
       ""},
      {"tcp open",
       false,
       {.count = 2, .intervalMs = 50, .protocol = "tcp", .port = kTcpPort},
       RoutedPath::kTarget,
       2,
       ""},
      {"tcp closed port is refused",
       false,
       {.count = 2, .intervalMs = 50, .protocol = "tcp", .port = kClosedPort},
       RoutedPath::kTarget,
       2,
       ""},
      {"tcp no route",
       false,
       {.count = 1, .intervalMs = 50, .timeoutMs = 500, .protocol = "tcp", .port = kTcpPort},
       RoutedPath::kNowhere,
       0,
       ""},
      {"udp echo",
       false,
       {.count = 2, .intervalMs = 50, .protocol = "udp", .port = kUdpPort},
       RoutedPath::kTarget,
       2,
       ""},
      {"udp closed port is refused",
       false,
       {.count = 2, .intervalMs = 50, .protocol = "udp", .port = kClosedPort},
       RoutedPath::kTarget,
       2,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(path_->AllowPingSockets(c.pingSockets));
    const PingResult r = Ping(service(), "", {c.target}, c.opts);
    ASSERT_EQ(r.result.code, kOK) << r.result.message;
    ASSERT_EQ(r.results.size(), 1u);
    const PingTarget& t = r.results[0];
    EXPECT_EQ(t.result.code, kOK) << t.result.message;
    EXPECT_EQ(t.ip, c.target);
    EXPECT_EQ(t.stats.sent, c.opts.count);
    EXPECT_EQ(t.stats.received, c.received);
    EXPECT_EQ(t.replyFrom, c.replyFrom);
    if (c.received > 0) {
      EXPECT_GT(t.stats.min, 0);
      EXPECT_LE(t.stats.min, t.stats.avg);
      EXPECT_LE(t.stats.avg, t.stats.max);
    }
  }
}

// What arrived at the target: its IPv4 time-to-live and ICMP payload.
struct Arrival {
  int ttl = -1;
  std::string payload;
};

TEST_F(PingNetns, EchoCarriesTtlPayloadPatternAndDoNotFragment) {
  // A raw socket at the target sees each echo as it arrives, one hop on.
  int seen = -1;
  {
    testnet::Enter inside(path_->target());
    ASSERT_TRUE(inside.ok());
    seen = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  }
  ASSERT_GE(seen, 0);
  const timeval tv{1, 0};
  ::setsockopt(seen, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto nextEchoRequest = [seen]() -> Arrival {
    std::uint8_t b[70000];
    while (true) {
      const ssize_t n = ::recv(seen, b, sizeof b, 0);
      if (n < 0) return {};
      const std::size_t ihl = (b[0] & 0x0f) * 4u;
      if (static_cast<std::size_t>(n) < ihl + 8 || b[ihl] != 8) continue;  // not an echo request
      return {b[8], std::string(reinterpret_cast<char*>(b) + ihl + 8, n - ihl - 8)};
    }
  };
  const auto target = *IpAddress::Parse(RoutedPath::kTarget);
  struct Case {
    const char* name;
    bool pingSockets;
    int size, ttl;
    int arrivingTtl;
  };
  const Case cases[] = {
      {"default ttl, datagram socket", true, 32, 0, 127},
      {"default ttl, raw socket", false, 32, 0, 127},
      {"chosen ttl", false, 40, 5, 4},
      {"odd payload length, datagram socket", true, 47, 9, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(path_->AllowPingSockets(c.pingSockets));
    auto reply = icmpEcho(ctx::Context::Background(), target, c.size, c.ttl, false, 1s);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->status, icmpstatus::kSuccess);
    ASSERT_TRUE(reply->from.has_value());
    EXPECT_EQ(reply->from->String(), RoutedPath::kTarget);
    const Arrival got = nextEchoRequest();
    EXPECT_EQ(got.ttl, c.arrivingTtl);
    std::string pattern;
    while (pattern.size() < static_cast<std::size_t>(c.size)) pattern += "abcdefghijklmnopqrstuvw";
    pattern.resize(static_cast<std::size_t>(c.size));
    EXPECT_EQ(got.payload, pattern);
  }
  ::close(seen);

  // With do-not-fragment a payload larger than the link is refused instead
  // of split; without it the same size gets through in fragments.
  ASSERT_TRUE(path_->AllowPingSockets(false));
  auto fits = icmpEcho(ctx::Context::Background(), target, 1472, 0, true, 1s);
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_EQ(fits->status, icmpstatus::kSuccess);
  auto tooBig = icmpEcho(ctx::Context::Background(), target, 1473, 0, true, 1s);
  ASSERT_TRUE(tooBig.has_value()) << tooBig.error();
  EXPECT_EQ(tooBig->status, icmpstatus::kPacketTooBig);
  auto fragmented = icmpEcho(ctx::Context::Background(), target, 1473, 0, false, 1s);
  ASSERT_TRUE(fragmented.has_value()) << fragmented.error();
  EXPECT_EQ(fragmented->status, icmpstatus::kSuccess);
}

TEST_F(PingNetns, ThirtyTwoTargetsAtOnce) {
  std::vector<std::string> targets;
  for (int i = 0; i < 31; ++i) {
    const std::string address = "198.51.100." + std::to_string(20 + i);
    ASSERT_TRUE(path_->AddTargetAddress(address));
    targets.push_back(address);
  }
  targets.push_back("2001:db8::1");  // refused per target, the rest still run
  ASSERT_TRUE(path_->AllowPingSockets(true));
  const PingResult r = Ping(service(), "all", targets, {.count = 3, .intervalMs = 50});
  ASSERT_EQ(r.result.code, kOK);
  ASSERT_EQ(r.results.size(), 32u);
  for (std::size_t i = 0; i < 31; ++i) {
    SCOPED_TRACE(targets[i]);
    EXPECT_EQ(r.results[i].target, targets[i]);
    EXPECT_EQ(r.results[i].stats.received, 3);
  }
  EXPECT_EQ(r.results[31].result.code, kUnsupported);
}

TEST_F(PingNetns, CancelKeepsWhatWasMeasured) {
  ASSERT_TRUE(path_->AllowPingSockets(true));
  std::atomic<bool> sawProgress{false};
  ServiceDeps deps;
  std::unique_ptr<Service> s;
  deps.emit = [&](json::Value e) {
    // The first progress event shows the run is under way; cancel it then.
    if (const auto* sent = e.Find("sent"); sent != nullptr && sent->AsInt() > 0 && !sawProgress) {
      sawProgress = true;
      s->Cancel("c1");
    }
  };
  s = std::make_unique<Service>(std::move(deps));
  const PingResult r = Ping(*s, "c1", {RoutedPath::kTarget}, {.count = 1000, .intervalMs = 50});
  EXPECT_TRUE(sawProgress);
  EXPECT_EQ(r.result.code, kCancelled);
  EXPECT_EQ(r.result.message, "cancelled");
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_GT(r.results[0].stats.received, 0);
  EXPECT_LT(r.results[0].stats.sent, 1000);
  // The id and the kind are free again.
  auto again = s->begin(kind::kPing, "c1", true);
  ASSERT_TRUE(again.has_value());
  Result done;
  s->end(**again, done);
}

int threadsNow() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

TEST_F(PingNetns, ManySilentProbesHoldNoThreadEach) {
  // Nobody holds this address on the client's link: every probe waits out
  // its timeout, some twenty per target at once. They wait together on
  // their target's thread, so the run holds about one thread per target.
  ASSERT_TRUE(path_->AllowPingSockets(true));
  std::unique_ptr<Service> s;
  std::atomic<int> during{-1};
  ServiceDeps deps;
  // The first progress comes a second in, when each target's first probes
  // have just run out and the newest are in flight.
  deps.emit = [&](json::Value) {
    int expected = -1;
    if (during.compare_exchange_strong(expected, threadsNow())) s->Cancel("load");
  };
  s = std::make_unique<Service>(std::move(deps));
  const int before = threadsNow();
  const std::vector<std::string> targets(32, "192.0.2.77");
  const PingResult r = Ping(*s, "load", targets, {.count = 1000, .intervalMs = 50});
  EXPECT_EQ(r.result.code, kCancelled);
  ASSERT_GT(during, 0);
  EXPECT_LE(during - before, 32 + 8);
  for (const auto& t : r.results) {
    EXPECT_EQ(t.stats.received, 0);
    EXPECT_GT(t.stats.sent, 0);
  }
}

TEST_F(PingNetns, ProgressReportsEachTargetOncePerSecond) {
  ASSERT_TRUE(path_->AllowPingSockets(true));
  const PingResult r = Ping(service(), "p1", {RoutedPath::kTarget, RoutedPath::kNowhere},
                            {.count = 25, .intervalMs = 50, .timeoutMs = 100});
  ASSERT_EQ(r.result.code, kOK);
  std::lock_guard lock(mu_);
  ASSERT_FALSE(events_.empty());
  for (const auto& e : events_) {
    EXPECT_EQ(e.Find("type")->AsString(), "netprogress");
    EXPECT_EQ(e.Find("requestId")->AsString(), "p1");
    EXPECT_EQ(e.Find("test")->AsString(), "ping");
    EXPECT_LE(e.Find("received")->AsInt(), e.Find("sent")->AsInt());
    if (e.Find("target")->AsString() == RoutedPath::kNowhere) {
      EXPECT_EQ(e.Find("received")->AsInt(), 0);
    }
  }
}

}  // namespace
}  // namespace kestru::nettest
