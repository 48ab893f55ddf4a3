// The path MTU search against a made-up path: an echo passes when its whole
// packet fits the path's MTU, so each case checks the exact tries made.

#include "launcher/internal/nettest/path_mtu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "launcher/internal/nettest/service.h"

namespace kestru::nettest {
namespace {

struct FakePath {
  int mtu = 1500;       // 0: the target ignores ICMP
  int dropFirstOf = 0;  // every check's first attempt is lost
  std::atomic<int> calls{0};
  std::function<void(int)> onCall{};  // called with the echo's ordinal

  EchoFunc echo() {
    return [this](const ctx::Context& c, const IpAddress&, int payload, int ttl, bool df,
                  std::chrono::microseconds timeout) -> std::expected<EchoReply, std::string> {
      EXPECT_TRUE(df);
      EXPECT_EQ(ttl, 0);
      EXPECT_EQ(timeout, std::chrono::seconds(1));
      const int n = calls++;
      if (onCall) onCall(n);
      EchoReply r;
      if (c.Done()) return r;                       // as the real echo: a cancelled wait times out
      if (dropFirstOf > 0 && n % 2 == 0) return r;  // timed out
      r.status = (mtu > 0 && payload + 28 <= mtu) ? icmpstatus::kSuccess
                 : mtu > 0                        ? icmpstatus::kPacketTooBig
                                                  : icmpstatus::kTimedOut;
      return r;
    };
  }
};

std::vector<std::pair<int, bool>> tries(const MTUResult& r) {
  std::vector<std::pair<int, bool>> out;
  for (const auto& t : r.tried) out.emplace_back(t.size, t.ok);
  return out;
}

TEST(PathMtu, SearchesWithTheExactSequenceOfTries) {
  struct Case {
    const char* name;
    int mtu;
    std::vector<std::pair<int, bool>> tried;
    int want;
    int code;
  };
  const std::vector<Case> cases = {
      {"a path that passes 1500", 1500, {{1500, true}}, 1500, kOK},
      {"a 1492 path",
       1492,
       {{1500, false},
        {1200, true},
        {1350, true},
        {1425, true},
        {1462, true},
        {1481, true},
        {1490, true},
        {1495, false},
        {1492, true},
        {1493, false}},
       1492,
       kOK},
      {"the lowest size above 1200",
       1201,
       {{1500, false},
        {1200, true},
        {1350, false},
        {1275, false},
        {1237, false},
        {1218, false},
        {1209, false},
        {1204, false},
        {1202, false},
        {1201, true}},
       1201,
       kOK},
      {"small echoes only", 1000, {{1500, false}, {1200, false}}, 0, kOK},
      {"a target that ignores ICMP", 0, {}, 0, kNoIcmpAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service s{ServiceDeps{}};
    FakePath path{.mtu = c.mtu};
    const auto r = PathMTU(s, "", "198.51.100.10", path.echo());
    EXPECT_EQ(tries(r), c.tried);
    EXPECT_EQ(r.mtu, c.want);
    EXPECT_EQ(r.result.code, c.code);
    EXPECT_EQ(r.ip, "198.51.100.10");
  }
}

TEST(PathMtu, ALostFirstAttemptIsRetriedOnce) {
  Service s{ServiceDeps{}};
  FakePath path{.mtu = 1500, .dropFirstOf = 1};
  const auto r = PathMTU(s, "", "198.51.100.10", path.echo());
  EXPECT_EQ(r.mtu, 1500);
  EXPECT_EQ(path.calls, 4);  // reachability and 1500, two attempts each
}

TEST(PathMtu, IPv6AndFailingEchoes) {
  Service s{ServiceDeps{}};
  FakePath path;
  const auto v6 = PathMTU(s, "", "2001:db8::1", path.echo());
  EXPECT_EQ(v6.result.code, kUnsupported);
  EXPECT_EQ(v6.result.message, "path MTU to IPv6 isn't supported yet");
  EXPECT_EQ(v6.ip, "2001:db8::1");
  EXPECT_EQ(path.calls, 0);

  int calls = 0;
  const auto broken =
      PathMTU(s, "", "198.51.100.10", [&](auto&&...) -> std::expected<EchoReply, std::string> {
        ++calls;
        return std::unexpected(std::string("no socket"));
      });
  EXPECT_EQ(broken.result.code, kNoIcmpAnswer);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(nlohmann::json::parse(broken.ToJson().Dump()),
            nlohmann::json::parse(R"({"target":"198.51.100.10","ip":"198.51.100.10","mtu":0,
              "tried":[],"code":24008,"message":"the target didn't answer ICMP"})"));
}

TEST(PathMtu, CancelKeepsTheTriesAndTheLastGoodSize) {
  std::vector<nlohmann::json> events;
  ServiceDeps deps;
  deps.emit = [&](json::Value e) { events.push_back(nlohmann::json::parse(e.Dump())); };
  Service s{std::move(deps)};
  FakePath path{.mtu = 1492};
  // Echo 0 checks reachability, 1500 fails twice, 1200 and 1350 pass at
  // once: echo 5 is the first attempt at 1425.
  path.onCall = [&](int n) {
    if (n == 5) s.Cancel("m");
  };
  const auto r = PathMTU(s, "m", "198.51.100.10", path.echo());
  EXPECT_EQ(r.result.code, kCancelled);
  EXPECT_EQ(tries(r), (std::vector<std::pair<int, bool>>{
                          {1500, false}, {1200, true}, {1350, true}, {1425, false}}));
  EXPECT_EQ(r.mtu, 1350);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2], nlohmann::json::parse(R"({"target":"198.51.100.10","size":1350,"ok":true,
              "type":"netprogress","requestId":"m","test":"pathMtu"})"));
}

}  // namespace
}  // namespace kestru::nettest
