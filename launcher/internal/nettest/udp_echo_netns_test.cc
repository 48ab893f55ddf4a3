// UDP echo against the development relay in the target namespace of a
// routed path, with the relay's own faults (delay, loss, duplication,
// reordering) standing for a bad network.

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "launcher/internal/nettest/service.h"
#include "launcher/internal/nettest/testnet.h"
#include "launcher/internal/nettest/udp_echo.h"
#include "tools/pingd/server.h"

namespace kestru::nettest {
namespace {

using namespace std::chrono_literals;
using testnet::RoutedPath;

class UdpEchoNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testnet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    path_ = std::make_unique<RoutedPath>("ue" + std::to_string(::getpid()));
    ASSERT_EQ(path_->Create(), "");
  }
  void TearDown() override {
    relay_.reset();
    path_.reset();
  }

  // Starts the relay in the target namespace with these fault options.
  std::string startRelay(std::vector<std::string> args) {
    args.insert(args.end(), {"--listen", RoutedPath::kTarget, "--port", "0"});
    const auto options = pingd::ParseOptions(args);
    EXPECT_TRUE(options.has_value()) << options.error();
    testnet::Enter inside(path_->target());
    EXPECT_TRUE(inside.ok());
    auto server = pingd::Server::Start(*options);
    EXPECT_TRUE(server.has_value()) << server.error();
    if (!server) return "";
    relay_ = std::move(*server);
    return std::string(RoutedPath::kTarget) + ":" + std::to_string(relay_->port());
  }

  // Runs the echo from the client namespace.
  nlohmann::json run(Service& s, const std::string& server, UDPEchoOpts opts,
                     const std::string& requestId = "") {
    testnet::Enter inside(path_->client());
    EXPECT_TRUE(inside.ok());
    return nlohmann::json::parse(UDPEcho(s, requestId, server, opts).ToJson().Dump());
  }

  std::unique_ptr<RoutedPath> path_;
  std::unique_ptr<pingd::Server> relay_;
};

TEST_F(UdpEchoNetns, CountsWhatTheRelayDoesToTheReplies) {
  struct Case {
    const char* name;
    std::vector<std::string> relay;
    UDPEchoOpts opts;
    int received, duplicated;
    int code;
    bool reordered;
  };
  const Case cases[] = {
      {"clean path", {}, {.ratePerSec = 50, .seconds = 2, .size = 1200}, 100, 0, kOK, false},
      {"every reply twice",
       {"--duplicate", "100"},
       {.ratePerSec = 50, .seconds = 1},
       50,
       50,
       kOK,
       false},
      {"replies held back",
       {"--reorder", "30", "--reorder-ms", "25"},
       {.ratePerSec = 200, .seconds = 1},
       200,
       0,
       kOK,
       true},
      {"silent relay",
       {"--loss", "100"},
       {.ratePerSec = 20, .seconds = 1},
       0,
       0,
       kUnavailable,
       false},
      {"replies after more than a second",
       {"--delay-ms", "1200"},
       {.ratePerSec = 20, .seconds = 1},
       0,
       0,
       kUnavailable,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service s{ServiceDeps{}};
    const std::string server = startRelay(c.relay);
    ASSERT_FALSE(server.empty());
    const auto r = run(s, server, c.opts);
    relay_.reset();
    const int sent = static_cast<int>(c.opts.ratePerSec * c.opts.seconds);
    EXPECT_EQ(r["sent"], sent);
    EXPECT_EQ(r["received"], c.received);
    EXPECT_EQ(r["lost"], sent - c.received);
    EXPECT_EQ(r["duplicated"], c.duplicated);
    EXPECT_EQ(r["code"], c.code);
    EXPECT_EQ(r["packetSize"], 6);
    EXPECT_EQ(r["perSecond"].size(), static_cast<std::size_t>(c.opts.seconds));
    if (c.code == kUnavailable) {
      EXPECT_EQ(r["message"], "the server didn't answer");
    }
    if (c.reordered) {
      EXPECT_GT(r["reordered"].get<int>(), 0);
    } else {
      EXPECT_EQ(r["reordered"], 0);
    }
    if (c.received > 1) {
      EXPECT_GT(r["longestGapMs"].get<double>(), 0);
    }
  }
}

TEST_F(UdpEchoNetns, CancelKeepsWhatWasSentAndReportsProgress) {
  std::mutex mu;
  std::vector<nlohmann::json> events;
  ServiceDeps deps;
  deps.emit = [&](json::Value e) {
    std::lock_guard lock(mu);
    events.push_back(nlohmann::json::parse(e.Dump()));
  };
  Service s{std::move(deps)};
  const std::string server = startRelay({});
  ASSERT_FALSE(server.empty());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(1500ms);
    s.Cancel("echo-1");
  });
  const auto r = run(s, server, {.ratePerSec = 50, .seconds = 3}, "echo-1");
  EXPECT_EQ(r["code"], kCancelled);
  EXPECT_EQ(r["message"], "cancelled");
  // About 75 datagrams: one full block and a short one.
  ASSERT_EQ(r["perSecond"].size(), 2u);
  EXPECT_EQ(r["perSecond"][0]["sent"], 50);
  EXPECT_LT(r["perSecond"][1]["sent"].get<int>(), 50);
  EXPECT_EQ(r["received"], r["sent"]);

  std::lock_guard lock(mu);
  ASSERT_FALSE(events.empty());
  const auto& first = events.front();
  EXPECT_EQ(first["type"], "netprogress");
  EXPECT_EQ(first["test"], "udpEcho");
  EXPECT_EQ(first["requestId"], "echo-1");
  EXPECT_EQ(first["second"], 1);
  EXPECT_GE(first["sent"].get<int>(), 49);
  EXPECT_TRUE(first.contains("lost"));
  EXPECT_TRUE(first.contains("late"));
}

TEST(UdpEchoOptions, RefusedBeforeAnyTraffic) {
  struct Case {
    UDPEchoOpts opts;
    std::string server;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {{.ratePerSec = 0, .seconds = 1}, "127.0.0.1", kInvalid, "ratePerSec must be 1–200"},
      {{.ratePerSec = 201, .seconds = 1}, "127.0.0.1", kInvalid, "ratePerSec must be 1–200"},
      {{.ratePerSec = 10, .seconds = 601}, "127.0.0.1", kInvalid, "seconds must be 1–600"},
      {{.ratePerSec = 10, .seconds = 0}, "127.0.0.1", kInvalid, "seconds must be 1–600"},
      {{.ratePerSec = 10, .seconds = 1},
       "127.0.0.1:99999",
       kInvalid,
       "bad port in 127.0.0.1:99999"},
  };
  Service s{ServiceDeps{}};
  for (const Case& c : cases) {
    const auto r = UDPEcho(s, "", c.server, c.opts);
    EXPECT_EQ(r.result.code, c.code) << c.message;
    EXPECT_EQ(r.result.message, c.message);
    EXPECT_EQ(r.sent, 0);
  }
  UDPEchoOpts decoded;
  ASSERT_TRUE(DecodeJson(nlohmann::json::parse(R"({"RATEPERSEC": 5, "seconds": 2, "size": 900})"),
                         decoded));
  EXPECT_EQ(decoded.ratePerSec, 5);
  EXPECT_EQ(decoded.seconds, 2);
  EXPECT_FALSE(DecodeJson(nlohmann::json::parse(R"({"seconds": "x"})"), decoded));
}

}  // namespace
}  // namespace kestru::nettest
