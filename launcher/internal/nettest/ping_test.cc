// Ping's options, its refusals, target resolution, and the TCP and UDP
// probes against real loopback peers.

#include "launcher/internal/nettest/ping.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "launcher/internal/bridge/args.h"
#include "launcher/internal/nettest/resolve.h"
#include "launcher/internal/nettest/service.h"
#include "launcher/internal/nettest/sockprobe.h"

namespace kestru::nettest {
namespace {

using namespace std::chrono_literals;

TEST(PingOpts, NormalizeFillsDefaultsThenChecksInOrder) {
  struct Case {
    const char* name;
    PingOpts opts;
    std::string message;
  };
  const Case cases[] = {
      {"empty gets defaults", {}, ""},
      {"count too high", {.count = 1001}, "count must be 1–1000"},
      {"count negative", {.count = -1}, "count must be 1–1000"},
      {"interval too short", {.intervalMs = 49.9}, "intervalMs must be 50–60000"},
      {"interval too long", {.intervalMs = 60001}, "intervalMs must be 50–60000"},
      {"timeout too long", {.timeoutMs = 10000.5}, "timeoutMs must be 1–10000"},
      {"timeout below 1", {.timeoutMs = 0.5}, "timeoutMs must be 1–10000"},
      {"protocol is case-sensitive", {.protocol = "TCP"}, "protocol must be icmp, tcp or udp"},
      {"udp without port", {.protocol = "udp"}, "port is required for tcp and udp"},
      {"tcp port too high", {.protocol = "tcp", .port = 65536}, "port is required for tcp and udp"},
      {"size too big", {.size = 65501}, "size must be 0–65500"},
      {"size negative", {.size = -1}, "size must be 0–65500"},
      {"ttl too high", {.ttl = 256}, "ttl must be 0–255"},
      {"ttl with tcp",
       {.protocol = "tcp", .port = 443, .ttl = 5},
       "ttl is only supported with icmp"},
      {"first failing rule wins", {.count = 5000, .protocol = "x"}, "count must be 1–1000"},
      {"icmp ignores port", {.port = 99999}, ""},
      {"largest values",
       {.count = 1000, .intervalMs = 60000, .timeoutMs = 10000, .size = 65500, .ttl = 255},
       ""},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize(c.opts), c.message);
  }
  PingOpts empty;
  ASSERT_EQ(normalize(empty), "");
  EXPECT_EQ(empty.count, 10);
  EXPECT_EQ(empty.intervalMs, 1000);
  EXPECT_EQ(empty.timeoutMs, 1000);
  EXPECT_EQ(empty.protocol, "icmp");
  EXPECT_EQ(empty.size, 32);
  EXPECT_EQ(empty.ttl, 0);
}

TEST(PingOpts, DecodesThePagesOptionsObject) {
  auto args = bridge::Args::Parse(
      R"([{"COUNT": 3, "intervalms": 75.5, "Protocol": "udp", "port": 9, "other": true}])");
  ASSERT_TRUE(args.has_value());
  PingOpts o;
  ASSERT_TRUE(args->Decode(0, o).has_value());
  EXPECT_EQ(o.count, 3);
  EXPECT_EQ(o.intervalMs, 75.5);
  EXPECT_EQ(o.protocol, "udp");
  EXPECT_EQ(o.port, 9);

  struct Bad {
    const char* json;
    const char* message;
  };
  const Bad bad[] = {
      {R"([{"count": "many"}])", "count must be a whole number"},
      {R"([{"count": 1.5}])", "count must be a whole number"},
      {R"([{"timeoutMs": "1"}])", "timeoutMs must be a number"},
      {R"([{"protocol": 1}])", "protocol must be a string"},
      {R"([[1]])", "options must be an object"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.json);
    auto parsed = bridge::Args::Parse(b.json);
    ASSERT_TRUE(parsed.has_value());
    PingOpts p;
    auto r = parsed->Decode(0, p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), b.message);
  }
}

TEST(Ping, RefusesBadRequestsBeforeStarting) {
  std::vector<std::string> events;
  ServiceDeps deps;
  deps.emit = [&](json::Value e) { events.push_back(e.Dump()); };
  Service s(std::move(deps));
  const std::vector<std::string> one = {"127.0.0.1"};
  const std::vector<std::string> many(33, "127.0.0.1");
  struct Case {
    const char* name;
    std::vector<std::string> targets;
    PingOpts opts;
    std::string json;
  };
  const Case cases[] = {
      {"no targets", {}, {}, R"({"results":[],"code":24000,"message":"1–32 targets"})"},
      {"33 targets", many, {}, R"({"results":[],"code":24000,"message":"1–32 targets"})"},
      {"options before targets",
       {},
       {.count = 1001},
       R"({"results":[],"code":24000,"message":"count must be 1–1000"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ping(s, "r", c.targets, c.opts).ToJson().Dump(), c.json);
  }
  auto running = s.begin(kind::kPing, "other", true);
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(Ping(s, "r", one, {}).ToJson().Dump(),
            R"({"results":[],"code":24002,"message":"ping is already running"})");
  Result r;
  s.end(**running, r);
  EXPECT_TRUE(events.empty());
}

TEST(Ping, IcmpToIPv6IsRefusedPerTarget) {
  Service s(ServiceDeps{});
  const PingResult r = Ping(s, "", {"2001:db8::1"}, {.count = 1});
  EXPECT_EQ(r.result.code, kOK);
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].result.code, kUnsupported);
  EXPECT_EQ(r.results[0].result.message, "ICMP to IPv6 isn't supported yet; use tcp");
  EXPECT_EQ(r.results[0].ip, "2001:db8::1");
  EXPECT_EQ(r.results[0].ToJson().Dump(),
            R"({"target":"2001:db8::1","ip":"2001:db8::1","sent":0,"received":0,"rtts":[],)"
            R"("min":0,"avg":0,"max":0,"jitter":0,"code":24009,)"
            R"("message":"ICMP to IPv6 isn't supported yet; use tcp"})");
}

// Relay names from a table; counts its lookups.
class FakeNames : public RelayNames {
 public:
  std::map<std::string, std::string, std::less<>> table;
  int lookups = 0;
  std::expected<IpAddress, std::string> Lookup(const ctx::Context&,
                                               std::string_view name) override {
    ++lookups;
    auto it = table.find(name);
    if (it == table.end()) return std::unexpected("unknown LQN \"" + std::string(name) + "\"");
    return *IpAddress::Parse(it->second);
  }
};

TEST(Resolve, LiteralThenRelayNameThenSystemResolver) {
  FakeNames names;
  names.table = {{"fra-1", "198.51.100.7"}};
  std::vector<std::string> asked;
  const NameResolver system =
      [&](const ctx::Context&, const std::string& name,
          std::chrono::milliseconds limit) -> std::expected<std::vector<IpAddress>, std::string> {
    asked.push_back(name);
    EXPECT_EQ(limit, 5000ms);
    if (name == "v6first.example" || name == "fra-2") {
      return std::vector{*IpAddress::Parse("2001:db8::5"), *IpAddress::Parse("192.0.2.5")};
    }
    if (name == "v6only.example") return std::vector{*IpAddress::Parse("2001:db8::6")};
    if (name == "empty.example") return std::vector<IpAddress>{};
    return std::unexpected("lookup " + name + ": no such host");
  };
  struct Case {
    const char* target;
    std::string want;  // address, or "error:" and the message
    int relayLookups;
    bool system;
  };
  const Case cases[] = {
      {"192.0.2.9", "192.0.2.9", 0, false},
      {"2001:db8::9", "2001:db8::9", 0, false},
      {"fra-1", "198.51.100.7", 1, false},
      {"fra-2", "192.0.2.5", 1, true},  // unknown short name falls through
      {"v6first.example", "192.0.2.5", 0, true},
      {"v6only.example", "2001:db8::6", 0, true},
      {"empty.example", "error:no addresses", 0, true},
      {"gone.example", "error:lookup gone.example: no such host", 0, true},
      {"a_name_that_is_33_characters_long",
       "error:lookup a_name_that_is_33_characters_long: "
       "no such host",
       0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    names.lookups = 0;
    asked.clear();
    auto r = resolve(ctx::Context::Background(), c.target, &names, system);
    if (c.want.starts_with("error:")) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.want.substr(6));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->String(), c.want);
    }
    EXPECT_EQ(names.lookups, c.relayLookups);
    EXPECT_EQ(asked.size(), c.system ? 1u : 0u);
  }
}

TEST(Resolve, ShortNameRule) {
  EXPECT_TRUE(looksLikeShortName("a"));
  EXPECT_TRUE(looksLikeShortName("Relay_9-x"));
  EXPECT_TRUE(looksLikeShortName(std::string(32, 'z')));
  EXPECT_FALSE(looksLikeShortName(std::string(33, 'z')));
  EXPECT_FALSE(looksLikeShortName(""));
  EXPECT_FALSE(looksLikeShortName("host.example"));
  EXPECT_FALSE(looksLikeShortName("caf\xc3\xa9"));
}

TEST(IpAddress, MappedFormsCountAsIPv4) {
  const auto mapped = IpAddress::Parse("::ffff:192.0.2.1");
  ASSERT_TRUE(mapped.has_value());
  EXPECT_TRUE(mapped->IsV4());
  EXPECT_EQ(mapped->V4Bytes(), IpAddress::Parse("192.0.2.1")->V4Bytes());
  EXPECT_FALSE(IpAddress::Parse("2001:db8::1")->IsV4());
  EXPECT_FALSE(IpAddress::Parse("[::1]").has_value());
  EXPECT_FALSE(IpAddress::Parse("host").has_value());
}

TEST(IsRefused, OnlyRefusalAndReset) {
  EXPECT_TRUE(isRefused(std::error_code(ECONNREFUSED, std::system_category())));
  EXPECT_TRUE(isRefused(std::error_code(ECONNRESET, std::system_category())));
  EXPECT_TRUE(isRefused(std::make_error_code(std::errc::connection_refused)));
  EXPECT_FALSE(isRefused(std::error_code(ETIMEDOUT, std::system_category())));
  EXPECT_FALSE(isRefused(std::error_code(EHOSTUNREACH, std::system_category())));
  EXPECT_FALSE(isRefused(std::error_code()));
}

// A loopback socket of the given type on an ephemeral port; closed at the end.
struct LoopbackSocket {
  int fd = -1;
  std::uint16_t port = 0;
  explicit LoopbackSocket(int type) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~LoopbackSocket() { ::close(fd); }
};

// A port that was free a moment ago and is closed now.
std::uint16_t closedPort(int type) {
  LoopbackSocket s(type);
  return s.port;
}

TEST(Probes, TcpAndUdpCountAnswersAndRefusalsNotSilence) {
  const IpAddress lo = *IpAddress::Parse("127.0.0.1");
  LoopbackSocket listener(SOCK_STREAM);
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  LoopbackSocket echo(SOCK_DGRAM);
  LoopbackSocket silent(SOCK_DGRAM);
  std::jthread echoer([&] {
    char b[1500];
    sockaddr_in from{};
    socklen_t n = sizeof from;
    const ssize_t got = ::recvfrom(echo.fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &n);
    if (got >= 0) ::sendto(echo.fd, b, got, 0, reinterpret_cast<sockaddr*>(&from), n);
  });
  struct Case {
    const char* name;
    bool udp;
    std::uint16_t port;
    bool answered;
  };
  const Case cases[] = {
      {"tcp open port", false, listener.port, true},
      {"tcp closed port is refused", false, closedPort(SOCK_STREAM), true},
      {"udp echo", true, echo.port, true},
      {"udp closed port is refused", true, closedPort(SOCK_DGRAM), true},
      {"udp port that never answers", true, silent.port, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto timeout = std::chrono::microseconds(c.answered ? 5s : 100ms);
    const ProbeOutcome o = c.udp ? udpProbe(ctx::Context::Background(), lo, c.port, timeout)
                                 : tcpProbe(ctx::Context::Background(), lo, c.port, timeout);
    EXPECT_EQ(o.answered, c.answered);
    EXPECT_GE(o.rttMs, 0);
  }
}

TEST(Probes, CancelledContextStopsAWaitingUdpProbe) {
  LoopbackSocket silent(SOCK_DGRAM);
  ctx::Scope scope(ctx::Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    scope.Cancel();
  });
  const auto o =
      udpProbe(scope.context(), *IpAddress::Parse("127.0.0.1"), silent.port, std::chrono::hours(1));
  EXPECT_FALSE(o.answered);
}

}  // namespace
}  // namespace kestru::nettest
