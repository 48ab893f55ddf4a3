// STUN messages, the exchange's source checks on loopback, and the
// carrier-grade NAT verdict.

#include "launcher/internal/nettest/stun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "launcher/internal/nettest/nat_test.h"
#include "launcher/internal/nettest/service.h"
#include "launcher/internal/nettest/stun_client.h"
#include "launcher/internal/nettest/stun_peer_testing.h"

namespace kestru::nettest {
namespace {

using Bytes = std::vector<std::uint8_t>;

const StunTransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A success response header for kId with `attrs`, its length field `stated`
// (or the real length when negative).
Bytes response(const Bytes& attrs, int stated = -1, std::uint16_t type = 0x0101) {
  const std::size_t len = stated < 0 ? attrs.size() : static_cast<std::size_t>(stated);
  Bytes b = {static_cast<std::uint8_t>(type >> 8),
             static_cast<std::uint8_t>(type),
             static_cast<std::uint8_t>(len >> 8),
             static_cast<std::uint8_t>(len),
             0x21,
             0x12,
             0xA4,
             0x42};
  b.insert(b.end(), kId.begin(), kId.end());
  b.insert(b.end(), attrs.begin(), attrs.end());
  return b;
}

// 203.0.113.5:40000 in every address form.
const Bytes kXorMapped = {
    0x00,       0x20,     0,          8,       0, 1, 40000 >> 8 ^ 0x21, (40000 & 0xFF) ^ 0x12,
    203 ^ 0x21, 0 ^ 0x12, 113 ^ 0xA4, 5 ^ 0x42};
const Bytes kMapped = {0x00, 0x01, 0, 8, 0, 1, 40000 >> 8, 40000 & 0xFF, 203, 0, 113, 5};
const Bytes kOther = {0x80, 0x2C, 0, 8, 0, 1, 0x0D, 0x97, 198, 51, 100, 20};
const Bytes kChanged = {0x00, 0x05, 0, 8, 0, 1, 0x0D, 0x97, 198, 51, 100, 30};
const Bytes kOrigin = {0x80, 0x2B, 0, 8, 0, 1, 0x0D, 0x96, 198, 51, 100, 10};
const Bytes kUnknown = {0x80, 0x22, 0, 3, 'a', 'b', 'c', 0};  // SOFTWARE, padded

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(StunParse, ReadsTheAttributesItKnows) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::string error;  // empty: parsed
    std::string mapped, other, origin;
  };
  Bytes wrongId = response(kXorMapped);
  wrongId[19] ^= 1;
  Bytes badCookie = response(kXorMapped);
  badCookie[4] = 0;
  Bytes shortV4 = {0x00, 0x20, 0, 4, 0, 1, 0, 0};
  const Case cases[] = {
      {"XOR-MAPPED-ADDRESS", response(kXorMapped), "", "203.0.113.5:40000", "", ""},
      {"MAPPED-ADDRESS alone", response(kMapped), "", "203.0.113.5:40000", "", ""},
      {"XOR form wins over the plain one",
       response(cat({{0x00, 0x01, 0, 8, 0, 1, 0, 1, 1, 1, 1, 1}, kXorMapped})), "",
       "203.0.113.5:40000", "", ""},
      {"OTHER-ADDRESS before CHANGED-ADDRESS", response(cat({kChanged, kXorMapped, kOther})), "",
       "203.0.113.5:40000", "198.51.100.20:3479", ""},
      {"CHANGED-ADDRESS when alone", response(cat({kXorMapped, kChanged})), "", "203.0.113.5:40000",
       "198.51.100.30:3479", ""},
      {"RESPONSE-ORIGIN and an unknown padded attribute",
       response(cat({kUnknown, kOrigin, kXorMapped})), "", "203.0.113.5:40000", "",
       "198.51.100.10:3478"},
      {"stated length past the datagram is cut to it", response(kXorMapped, 400), "",
       "203.0.113.5:40000", "", ""},
      {"stated length shorter hides the rest", response(cat({kOther, kXorMapped}), 12),
       "no mapped address", "", "", ""},
      {"attribute running past the end stops reading",
       response(cat({kXorMapped, {0x80, 0x2C, 0, 40, 0, 1}})), "", "203.0.113.5:40000", "", ""},
      {"IPv4 address value too short", response(shortV4), "no mapped address", "", "", ""},
      {"no mapped address", response(kOther), "no mapped address", "", "", ""},
      {"other transaction", wrongId, "not a matching STUN response", "", "", ""},
      {"not the magic cookie", badCookie, "not a matching STUN response", "", "", ""},
      {"an error response", response(kXorMapped, -1, 0x0111), "not a matching STUN response", "",
       "", ""},
      {"a bare header fragment", Bytes(19, 0), "not a matching STUN response", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parseStunResponse(c.datagram, kId);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->mapped.String(), c.mapped);
    EXPECT_EQ(r->other ? r->other->String() : "", c.other);
    EXPECT_EQ(r->origin ? r->origin->String() : "", c.origin);
  }
}

TEST(StunParse, XorMappedIPv6UsesTheTransactionId) {
  Bytes attr = {0x00, 0x20, 0, 20, 0, 2, 0x0D ^ 0x21, 0x96 ^ 0x12};
  const std::uint8_t addr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  const std::uint8_t key[16] = {0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (int i = 0; i < 16; ++i) attr.push_back(addr[i] ^ key[i]);
  const auto r = parseStunResponse(response(attr), kId);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->mapped.String(), "[2001:db8::9]:3478");
}

TEST(StunRequest, HeaderOnlyOrWithChangeRequest) {
  const auto plain = stunRequest(0);
  ASSERT_EQ(plain.datagram.size(), 20u);
  EXPECT_EQ(Bytes(plain.datagram.begin(), plain.datagram.begin() + 8),
            (Bytes{0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42}));
  EXPECT_TRUE(std::equal(plain.id.begin(), plain.id.end(), plain.datagram.begin() + 8));
  const auto change = stunRequest(kChangeIp | kChangePort);
  ASSERT_EQ(change.datagram.size(), 28u);
  EXPECT_EQ(change.datagram[3], 8);
  EXPECT_EQ(Bytes(change.datagram.begin() + 20, change.datagram.end()),
            (Bytes{0, 3, 0, 4, 0, 0, 0, 6}));
  EXPECT_NE(plain.id, change.id);
}

// A socket answering from memory: `answers` gives, for each send, what
// arrives before its window ends.
class ScriptedUdpSocket final : public UdpSocket {
 public:
  struct Arrival {
    Bytes attrs;  // answered with the request's own transaction id
    UdpEndpoint from;
    bool garbage = false;
  };
  std::vector<std::vector<Arrival>> answers;
  std::string sendError;
  int sends = 0;

  std::expected<void, std::string> SendTo(const UdpEndpoint&,
                                          std::span<const std::uint8_t> b) override {
    ++sends;
    if (!sendError.empty()) return std::unexpected(sendError);
    queue_.clear();
    const auto n = static_cast<std::size_t>(sends - 1);
    if (n >= answers.size()) return {};
    for (const auto& a : answers[n]) {
      Bytes d = a.garbage ? Bytes(24, 0xEE) : response(a.attrs);
      if (!a.garbage) std::copy(b.begin() + 8, b.begin() + 20, d.begin() + 8);
      queue_.push_back({std::move(d), a.from});
    }
    return {};
  }
  std::optional<Datagram> ReceiveUntil(const ctx::Context&, std::chrono::steady_clock::time_point,
                                       std::span<std::uint8_t> buffer) override {
    if (queue_.empty()) return std::nullopt;  // the window passes at once
    auto [bytes, from] = std::move(queue_.front());
    queue_.erase(queue_.begin());
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    return Datagram{bytes.size(), from};
  }

 private:
  std::vector<std::pair<Bytes, UdpEndpoint>> queue_;
};

TEST(StunExchange, RetriesAndSourceChecksOnAScriptedSocket) {
  const UdpEndpoint server{IpAddress::V4({198, 51, 100, 10}), 3478};
  const UdpEndpoint mapped{*IpAddress::Parse("::ffff:198.51.100.10"), 3478};
  const UdpEndpoint elsewhere{IpAddress::V4({198, 51, 100, 11}), 3478};
  const UdpEndpoint otherPort{IpAddress::V4({198, 51, 100, 10}), 3479};
  struct Case {
    const char* name;
    std::uint32_t flags;
    std::vector<std::vector<ScriptedUdpSocket::Arrival>> answers;
    std::string sendError;
    std::string error;  // empty: answered
    int sends;
  };
  const Case cases[] = {
      {"third send answered", 0, {{}, {}, {{kXorMapped, server}}}, "", "", 3},
      {"strangers and garbage skipped",
       0,
       {{{kXorMapped, elsewhere},
         {kXorMapped, otherPort},
         {{}, server, true},
         {kXorMapped, server}}},
       "",
       "",
       1},
      {"mapped form of the server's address", 0, {{{kXorMapped, mapped}}}, "", "", 1},
      {"change request takes any source", kChangePort, {{{kXorMapped, otherPort}}}, "", "", 1},
      {"only strangers",
       0,
       {{{kXorMapped, elsewhere}}, {{kXorMapped, elsewhere}}},
       "",
       "no STUN response",
       3},
      {"send fails", 0, {}, "sendto: Network is unreachable", "sendto: Network is unreachable", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUdpSocket socket;
    socket.answers = c.answers;
    socket.sendError = c.sendError;
    const auto r = stunExchange(ctx::Context::Background(), socket, server, c.flags);
    EXPECT_EQ(socket.sends, c.sends);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->mapped.String(), "203.0.113.5:40000");
  }
}

// Answers every request from a second socket, as a third party (or a
// server's other address) would.
class ElsewhereAnswerer {
 public:
  ElsewhereAnswerer() {
    in_ = bind();
    out_ = bind();
    thread_ = std::jthread([this](std::stop_token stop) {
      std::uint8_t b[1500];
      while (!stop.stop_requested()) {
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const ssize_t got = ::recvfrom(in_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got < 20) continue;
        Bytes r = response(kXorMapped);
        std::copy(b + 8, b + 20, r.begin() + 8);
        ::sendto(out_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
      }
    });
  }
  ~ElsewhereAnswerer() {
    thread_.request_stop();
    thread_.join();
    ::close(in_);
    ::close(out_);
  }
  UdpEndpoint server() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(in_, reinterpret_cast<sockaddr*>(&a), &n);
    return {IpAddress::V4({127, 0, 0, 1}), ntohs(a.sin_port)};
  }

 private:
  static int bind() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{0, 50000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  int in_ = -1, out_ = -1;
  std::jthread thread_;
};

TEST(StunExchange, OnlyChangeRequestsAcceptAnswersFromElsewhere) {
  ElsewhereAnswerer peer;
  auto socket = UdpSocket::Open(false);
  ASSERT_TRUE(socket.has_value());
  const auto plain = stunExchange(ctx::Context::Background(), **socket, peer.server(), 0);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), "no STUN response");
  const auto changed =
      stunExchange(ctx::Context::Background(), **socket, peer.server(), kChangePort);
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_NE(changed->from.port, peer.server().port);
  EXPECT_EQ(changed->mapped.String(), "203.0.113.5:40000");
}

TEST(StunExchange, AnEndedContextStopsBeforeSending) {
  auto socket = UdpSocket::Open(false);
  ASSERT_TRUE(socket.has_value());
  ctx::Scope scope(ctx::Context::Background());
  scope.Cancel();
  const auto r = stunExchange(scope.context(), **socket, {IpAddress::V4({127, 0, 0, 1}), 9}, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "context canceled");
}

TEST(StunIPv6, AnswersTrueWhenAnIPv6ServerAnswers) {
  testing::StunPeer v6({.primary = "::1", .port = 34781});
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  NatEnv env;
  env.settings.servers = {"127.0.0.1:34781", "[::1]:1"};
  env.settings.fallback = {"bad entry", "[::1]:34781"};
  // [::1] is taken by the silent [::1]:1 entry, so the answering one is
  // never asked.
  EXPECT_FALSE(stunIPv6(ctx::Context::Background(), env));
  EXPECT_EQ(v6.answered(), 0);
  env.settings.servers = {"127.0.0.1:34781"};
  EXPECT_TRUE(stunIPv6(ctx::Context::Background(), env));
  EXPECT_EQ(v6.answered(), 1);
}

// The whole test on loopback, the way a development run sees it: no NAT,
// so both behaviours are endpoint-independent; progress names the step.
TEST(NatTestLoopback, RunsTheWholeTestAgainstAnRfc5780Server) {
  testing::StunPeer peer(
      {.primary = "127.0.0.1", .alternate = "127.0.0.2", .port = 34783, .altPort = 34784});
  ASSERT_TRUE(peer.ok());
  std::vector<std::string> events;
  ServiceDeps deps;
  deps.emit = [&](json::Value e) { events.push_back(e.Dump()); };
  Service s{std::move(deps)};
  NatEnv env;
  env.settings = {{"127.0.0.1:34783", "127.0.0.1:34783"}, {}, ""};
  env.upnp = [](const ctx::Context&) -> std::expected<IpAddress, std::string> {
    return std::unexpected(std::string("no UPnP gateway found"));
  };
  const auto r = NATTest(s, "n1", env);
  EXPECT_EQ(r.ToJson().Dump(),
            R"({"mapping":"endpoint-independent","filtering":"endpoint-independent",)"
            R"("stunServer":"stunprotocol","publicIp":"127.0.0.1","upnp":{"available":false},)"
            R"("cgnat":null,"ipv6":false,"code":1})");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], R"({"requestId":"n1","step":"stun","test":"natTest","type":"netprogress"})");
}

TEST(Cgnat, JudgesFromTheGatewayAndStun) {
  struct Case {
    const char* upnp;  // empty: no gateway address
    const char* stun;  // empty: no STUN answer
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"", "203.0.113.7", std::nullopt},
      {"", "", std::nullopt},
      {"100.72.1.9", "", true},
      {"100.72.1.9", "203.0.113.7", true},
      {"100.128.0.1", "", std::nullopt},
      {"100.63.255.255", "", std::nullopt},
      {"10.1.2.3", "", true},
      {"172.31.0.1", "", true},
      {"172.32.0.1", "", std::nullopt},
      {"192.168.1.1", "203.0.113.7", true},
      {"fd00::1", "", true},
      {"203.0.113.7", "203.0.113.7", false},
      {"203.0.113.8", "203.0.113.7", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.upnp) + " / " + c.stun);
    auto ip = [](const char* t) -> std::optional<IpAddress> {
      if (*t == 0) return std::nullopt;
      return IpAddress::Parse(t);
    };
    EXPECT_EQ(cgnat(ip(c.upnp), ip(c.stun)), c.want);
  }
}

}  // namespace
}  // namespace kestru::nettest
