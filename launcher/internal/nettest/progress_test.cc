// Every diagnostic's progress events are maps: their members come out
// sorted by name, frame members included. Each run goes to loopback peers
// or fakes.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "launcher/internal/nettest/nat_test.h"
#include "launcher/internal/nettest/path_mtu.h"
#include "launcher/internal/nettest/ping.h"
#include "launcher/internal/nettest/ping_via.h"
#include "launcher/internal/nettest/service.h"
#include "launcher/internal/nettest/udp_echo.h"
#include "launcher/internal/nettest/usage.h"
#include "tools/pingd/server.h"

namespace kestru::nettest {
namespace {

// A trace that sees nothing, so the run only counts its seconds.
class QuietTrace : public UsageTrace {
 public:
  void OpenWindow() override {}
  void CloseWindow() override {}
  std::expected<ProcessCounts, UsageError> Counts() override { return ProcessCounts{}; }
};

class QuietSystem : public UsageSystem {
 public:
  bool CanTrace() override { return true; }
  std::expected<std::unique_ptr<UsageTrace>, UsageError> StartTrace() override {
    return std::make_unique<QuietTrace>();
  }
  std::string ExeName(std::uint32_t) override { return "unknown"; }
};

std::unique_ptr<pingd::Server> LoopbackRelay() {
  pingd::Options o;
  o.port = 0;
  o.modelRttUs = 1000;
  auto server = pingd::Server::Start(o);
  EXPECT_TRUE(server.has_value()) << server.error();
  return server ? std::move(*server) : nullptr;
}

std::string At(const pingd::Server& relay) { return "127.0.0.1:" + std::to_string(relay.port()); }

std::vector<std::string> MemberNames(const std::string& event) {
  const auto parsed = nlohmann::ordered_json::parse(event);
  std::vector<std::string> names;
  for (const auto& [key, value] : parsed.items()) names.push_back(key);
  return names;
}

TEST(Progress, EveryKindWritesItsMembersSorted) {
  struct Case {
    const char* kind;
    std::function<void(Service&)> run;
  };
  const Case cases[] = {
      {"ping",
       [](Service& s) {
         PingOpts o{.count = 15, .intervalMs = 100, .protocol = "udp", .port = 9};
         Ping(s, "r", {"127.0.0.1"}, o);
       }},
      {"pingVia",
       [](Service& s) {
         const auto relay = LoopbackRelay();
         ASSERT_NE(relay, nullptr);
         PingVia(s, "r", {{At(*relay)}, At(*relay)}, "198.51.100.20",
                 {.count = 15, .intervalMs = 100});
       }},
      {"udpEcho",
       [](Service& s) {
         const auto relay = LoopbackRelay();
         ASSERT_NE(relay, nullptr);
         UDPEcho(s, "r", At(*relay), {.ratePerSec = 10, .seconds = 2});
       }},
      {"pathMtu",
       [](Service& s) {
         PathMTU(s, "r", "198.51.100.10", [](auto&&...) -> std::expected<EchoReply, std::string> {
           EchoReply r;
           r.status = icmpstatus::kSuccess;
           return r;
         });
       }},
      {"natTest",
       [](Service& s) {
         NatEnv env;
         env.upnp = [](const ctx::Context&) -> std::expected<IpAddress, std::string> {
           return std::unexpected(std::string("no UPnP gateway found"));
         };
         NATTest(s, "r", env);
       }},
      {"usage",
       [](Service& s) {
         QuietSystem system;
         Usage(s, "r", 2, system);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::mutex mu;
    std::vector<std::string> events;
    ServiceDeps deps;
    deps.emit = [&](json::Value e) {
      std::lock_guard lock(mu);
      events.push_back(e.Dump());
    };
    Service s{std::move(deps)};
    c.run(s);
    std::lock_guard lock(mu);
    const auto progress = std::count_if(events.begin(), events.end(), [](const std::string& e) {
      return e.find(R"("type":"netprogress")") != std::string::npos;
    });
    EXPECT_GT(progress, 0);
    for (const auto& e : events) {
      if (e.find(R"("type":"netprogress")") == std::string::npos) continue;
      const auto names = MemberNames(e);
      EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << e;
    }
  }
}

}  // namespace
}  // namespace kestru::nettest
