// The page's "net" service: its methods, how they read their arguments, and
// what a call that cannot start answers.

#include "launcher/internal/app/net_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "launcher/internal/nettrace/usage_linux.h"

namespace kestru::app {
namespace {

using namespace std::chrono_literals;

class NetServiceTest : public ::testing::Test {
 protected:
  // The answer of one call as parsed JSON.
  nlohmann::json Call(const std::string& method, const std::string& args) {
    auto parsed = bridge::Args::Parse(args);
    EXPECT_TRUE(parsed.has_value());
    auto answer = service_.methods.at(method)(*parsed);
    EXPECT_TRUE(answer.has_value());
    auto text = answer->Encode();
    EXPECT_TRUE(text.has_value());
    return nlohmann::json::parse(*text);
  }

  nettest::Service net_{nettest::ServiceDeps{}};
  bridge::Service service_ = NetService(net_);
};

TEST_F(NetServiceTest, OffersAllNineMethods) {
  std::set<std::string> names;
  for (const auto& [name, handler] : service_.methods) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"adapters", "cancel", "natTest", "pathMtu", "ping",
                                          "pingVia", "setAdapterPowerSaving", "udpEcho", "usage"}));
  EXPECT_EQ(service_.name, "net");
  EXPECT_EQ(service_.legacy, "");
}

TEST_F(NetServiceTest, UndecodableOptionsAnswerABareResult) {
  struct Case {
    const char* method;
    const char* args;
    const char* answer;
  };
  const Case cases[] = {
      {"ping", R"(["r1", ["127.0.0.1"], {"count": "ten"}])",
       R"({"code":24000,"message":"count must be a whole number"})"},
      {"ping", R"(["r1", ["127.0.0.1"], [1, 2]])",
       R"({"code":24000,"message":"options must be an object"})"},
      {"pingVia", R"(["r1", "not a route", "192.0.2.1"])", nullptr},
      {"pingVia", R"(["r1", {"entries": ["192.0.2.1"], "exit": "192.0.2.2"}, "192.0.2.3",
                     {"protocol": 5}])",
       R"({"code":24000,"message":"protocol must be a string"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto answer = Call(c.method, c.args);
    EXPECT_EQ(answer.size(), 2u) << answer.dump();
    EXPECT_EQ(answer["code"], 24000);
    if (c.answer != nullptr) {
      EXPECT_EQ(answer, nlohmann::json::parse(c.answer));
    }
  }
}

TEST_F(NetServiceTest, PingReadsItsArgumentsByPosition) {
  // A closed loopback TCP port: the probe is answered by a refusal at once.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  const std::string port = std::to_string(ntohs(a.sin_port));

  // A single string is a list of one; numbers become their text and nulls
  // are skipped.
  const struct {
    const char* targets;
    std::vector<std::string> want;
  } cases[] = {
      {R"("127.0.0.1")", {"127.0.0.1"}},
      {R"(["127.0.0.1", null, 7])", {"127.0.0.1", "7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.targets);
    const auto answer =
        Call("ping", std::string(R"([42, )") + c.targets + R"(, {"count": 1, "protocol": "tcp",)" +
                         R"( "port": )" + port + "}]");
    ASSERT_EQ(answer["code"], 1) << answer.dump();
    ASSERT_EQ(answer["results"].size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(answer["results"][i]["target"], c.want[i]);
    }
    EXPECT_EQ(answer["results"][0]["received"], 1);
  }
  // No targets and no options: refused before anything starts.
  EXPECT_EQ(Call("ping", "[]"),
            nlohmann::json::parse(R"({"results":[],"code":24000,"message":"1–32 targets"})"));
}

TEST_F(NetServiceTest, CancelStopsTheRunWithThatIdAndAnswersNull) {
  EXPECT_TRUE(Call("cancel", R"(["nobody"])").is_null());
  EXPECT_TRUE(Call("cancel", "[]").is_null());

  auto task = net_.begin(nettest::kind::kPing, "7", true);
  ASSERT_TRUE(task.has_value());
  EXPECT_TRUE(Call("cancel", "[7]").is_null());  // ids are read as text
  EXPECT_TRUE((*task)->ctx().Done());
  nettest::Result result;
  net_.end(**task, result);
  EXPECT_EQ(result.code, nettest::kCancelled);
}

TEST_F(NetServiceTest, UdpEchoReadsServerAndOptionsByPosition) {
  EXPECT_EQ(
      Call("udpEcho", R"(["", "127.0.0.1", {"ratePerSec": "x"}])"),
      nlohmann::json::parse(R"({"code":24000,"message":"ratePerSec must be a whole number"})"));
  const auto answer = Call("udpEcho", R"(["", "127.0.0.1", {"ratePerSec": 0, "seconds": 1}])");
  EXPECT_EQ(answer["code"], 24000);
  EXPECT_EQ(answer["message"], "ratePerSec must be 1–200");
  EXPECT_EQ(answer["packetSize"], 6);
}

TEST_F(NetServiceTest, PathMtuReadsTheTargetByPosition) {
  EXPECT_EQ(Call("pathMtu", R"(["", "2001:db8::1"])"),
            nlohmann::json::parse(R"({"target":"2001:db8::1","ip":"2001:db8::1","mtu":0,"tried":[],
              "code":24009,"message":"path MTU to IPv6 isn't supported yet"})"));
}

TEST_F(NetServiceTest, UsageReadsSecondsByPosition) {
  for (const char* args : {R"(["r", 31])", R"(["r", -1])", R"(["r", "45"])"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(Call("usage", args), nlohmann::json::parse(R"({"apps":[],"seconds":0,"code":24000,
                "message":"seconds must be 1–30"})"));
  }
}

// Through the real counter where this process may load it: a one-second
// run sees this test's own loopback traffic.
TEST_F(NetServiceTest, UsageMeasuresWhereTheCounterLoads) {
  if (!nettrace::CanLoadTracePrograms()) GTEST_SKIP() << "loading the usage counter needs root";
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    char datagram[1200] = {};
    while (!stop) {
      (void)!::send(fd, datagram, sizeof datagram, 0);
      (void)!::recv(fd, datagram, sizeof datagram, 0);
    }
  });
  const auto answer = Call("usage", R"(["u", 1])");
  stop = true;
  traffic.join();
  ::close(fd);
  ASSERT_EQ(answer["code"], 1) << answer.dump();
  EXPECT_GE(answer["seconds"].get<double>(), 1.0);
  EXPECT_LT(answer["seconds"].get<double>(), 2.0);
  ASSERT_TRUE(answer["apps"].is_array());
  EXPECT_GE(answer["apps"].size(), 1u);
  EXPECT_LE(answer["apps"].size(), 5u);
  for (const auto& app : answer["apps"]) {
    EXPECT_TRUE(app["name"].is_string());
    EXPECT_GE(app["downMbps"].get<double>() + app["upMbps"].get<double>(), 0.0);
  }
}

TEST_F(NetServiceTest, AdaptersAnswerWithoutASimulationFixture) {
  const auto inventory = Call("adapters", "[]");
  EXPECT_EQ(inventory["code"], 1);
  EXPECT_TRUE(inventory["adapters"].is_array());
  EXPECT_EQ(inventory["filters"], nlohmann::json::array());
  EXPECT_EQ(Call("setAdapterPowerSaving", R"(["no such adapter", false])"),
            nlohmann::json::parse(R"({"action":"none","code":24000,
                "message":"no adapter with that name is up"})"));
}

}  // namespace
}  // namespace kestru::app
