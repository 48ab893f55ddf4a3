#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "launcher/internal/nettest/pingd_wire.h"
#include "tools/pingd/options.h"
#include "tools/pingd/server.h"

namespace kestru::pingd {
namespace {

using nettest::encodeEcho;
using nettest::encodeForward;
using nettest::kForwardIcmp;
using nettest::kForwardUdp;
using nettest::kPlainEcho;
using nettest::parseReply;

TEST(PingdOptionsTest, ValuesAndRefusals) {
  const auto o = ParseOptions({"--port", "0", "--reply", "short", "--loss", "12.5", "--duplicate",
                               "100", "--reorder", "5", "--reorder-ms", "30", "--delay-ms", "2",
                               "--model-rtt-us", "0", "--probe", "--seed", "7"});
  ASSERT_TRUE(o.has_value()) << o.error();
  EXPECT_EQ(o->port, 0);
  EXPECT_EQ(o->reply, ReplyForm::kShort);
  EXPECT_EQ(o->lossPct, 12.5);
  EXPECT_EQ(o->duplicatePct, 100);
  EXPECT_EQ(o->reorderPct, 5);
  EXPECT_EQ(o->reorderMs, 30);
  EXPECT_EQ(o->delayMs, 2);
  EXPECT_EQ(o->modelRttUs, 0);
  EXPECT_TRUE(o->probe);
  EXPECT_EQ(o->seed, 7u);

  const auto defaults = ParseOptions({});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->listen, "127.0.0.1");
  EXPECT_EQ(defaults->port, 11580);
  EXPECT_FALSE(defaults->probe);  // nothing is sent anywhere unless asked

  struct Case {
    std::vector<std::string> args;
    const char* error;
  } bad[] = {
      {{"--port", "65536"}, "bad value for --port: 65536"},
      {{"--loss", "101"}, "bad value for --loss: 101"},
      {{"--loss", "nan"}, "bad value for --loss: nan"},
      {{"--reply", "medium"}, "bad value for --reply: medium"},
      {{"--delay-ms"}, "--delay-ms needs a value"},
      {{"--flood"}, "unknown option --flood"},
  };
  for (const auto& c : bad) {
    const auto parsed = ParseOptions(c.args);
    ASSERT_FALSE(parsed.has_value()) << c.error;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(PingdReplyTest, RepliesReadBackAsTheClientReadsThem) {
  const std::array<std::uint8_t, 4> ip{198, 51, 100, 7};
  struct Case {
    const char* name;
    std::uint8_t kind;
    ReplyForm form;
    std::uint32_t rttUs;
    double expectedMs;
    std::size_t size;
  } cases[] = {
      {"icmp long", kForwardIcmp, ReplyForm::kLong, 12345, 12.345, 16},
      {"icmp short rounds to whole ms", kForwardIcmp, ReplyForm::kShort, 12500, 13, 12},
      {"udp long", kForwardUdp, ReplyForm::kLong, 200, 0.2, 16},
      {"udp short", kForwardUdp, ReplyForm::kShort, 7000, 7, 12},
      {"short caps at 65535 ms", kForwardIcmp, ReplyForm::kShort, 90000000, 65535, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = encodeForward(c.kind, 0xBEEF, ip);
    const auto reply = BuildReply(request, c.form, c.rttUs);
    ASSERT_EQ(reply.size(), c.size);
    const auto parsed = parseReply(reply, c.kind);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->id, 0xBEEF);
    EXPECT_DOUBLE_EQ(parsed->relayRttMs, c.expectedMs);
    // Never taken for the other kind or for a plain echo.
    EXPECT_FALSE(parseReply(reply, c.kind == kForwardIcmp ? kForwardUdp : kForwardIcmp));
    EXPECT_FALSE(parseReply(reply, kPlainEcho));
  }
  const auto echo = BuildReply(encodeEcho(0x0102), ReplyForm::kShort, 0);
  const auto parsedEcho = parseReply(echo, kPlainEcho);
  ASSERT_TRUE(parsedEcho.has_value());
  EXPECT_EQ(parsedEcho->id, 0x0102);

  // Not requests: nothing to answer.
  const std::uint8_t wrongMarker[] = {kForwardIcmp, 0x41, 0, 1, 1, 2, 3, 4};
  const std::uint8_t tooShort[] = {kForwardIcmp, 0x40, 0, 1, 1, 2, 3};
  const std::uint8_t reply[] = {0xA0, 0xB0, 0x02, 0x01, 0, 1};
  EXPECT_TRUE(BuildReply(wrongMarker, ReplyForm::kLong, 1).empty());
  EXPECT_TRUE(BuildReply(tooShort, ReplyForm::kLong, 1).empty());
  EXPECT_TRUE(BuildReply(reply, ReplyForm::kLong, 1).empty());
}

TEST(PingdReplyTest, ModelledRttIsStablePerAddressUnlessFixed) {
  Options o;
  const std::array<std::uint8_t, 4> a{198, 51, 100, 7}, b{203, 0, 113, 9};
  EXPECT_EQ(ModelRttUs(o, a, 0), ModelRttUs(o, a, 0));
  EXPECT_NE(ModelRttUs(o, a, 0), ModelRttUs(o, b, 0));
  EXPECT_GE(ModelRttUs(o, a, 0), 20000u);
  EXPECT_LT(ModelRttUs(o, a, 1), 50500u);
  o.modelRttUs = 0;
  EXPECT_EQ(ModelRttUs(o, a, 0.7), 0u);
}

// A client socket connected to a server on loopback.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
  }
  ~Client() { ::close(fd_); }
  void Send(std::span<const std::uint8_t> d) { ::send(fd_, d.data(), d.size(), 0); }
  // The ids of the echo replies, in arrival order, once `want` of them have
  // come or `wait` has passed.
  std::vector<std::uint16_t> EchoIds(std::size_t want, std::chrono::milliseconds wait) {
    std::vector<std::uint16_t> ids;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (ids.size() < want) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      std::uint8_t buf[64];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (auto r =
              parseReply({buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))}, kPlainEcho)) {
        ids.push_back(r->id);
      }
    }
    return ids;
  }

 private:
  int fd_;
};

std::unique_ptr<Server> StartServer(std::vector<std::string> args) {
  args.insert(args.end(), {"--port", "0"});
  const auto options = ParseOptions(args);
  EXPECT_TRUE(options.has_value()) << options.error();
  auto server = Server::Start(*options);
  EXPECT_TRUE(server.has_value()) << server.error();
  return server ? std::move(*server) : nullptr;
}

TEST(PingdServerTest, FaultsOnTheReplies) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::uint16_t> expected;
  } cases[] = {
      {"plain", {}, {1, 2, 3}},
      {"all lost", {"--loss", "100"}, {}},
      {"all duplicated", {"--duplicate", "100"}, {1, 1, 2, 2, 3, 3}},
      // Every reply held back equally keeps the order.
      {"delayed", {"--delay-ms", "30"}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(c.args);
    ASSERT_NE(server, nullptr);
    Client client(server->port());
    for (std::uint16_t id : {1, 2, 3}) client.Send(encodeEcho(id));
    auto ids = client.EchoIds(c.expected.size(), 3000ms);
    // A little longer, so that a reply too many would show.
    for (const auto extra : client.EchoIds(1, 200ms)) ids.push_back(extra);
    EXPECT_EQ(ids, c.expected);
  }
}

TEST(PingdServerTest, ReorderedRepliesArePassedByLaterOnes) {
  using namespace std::chrono_literals;
  // About half of the replies are held back long enough for later ones to pass.
  auto server = StartServer({"--reorder", "50", "--reorder-ms", "100", "--seed", "3"});
  ASSERT_NE(server, nullptr);
  Client client(server->port());
  for (std::uint16_t id = 0; id < 20; ++id) client.Send(encodeEcho(id));
  const auto ids = client.EchoIds(20, 3000ms);
  ASSERT_EQ(ids.size(), 20u);
  EXPECT_FALSE(std::is_sorted(ids.begin(), ids.end()));
}

}  // namespace
}  // namespace kestru::pingd
