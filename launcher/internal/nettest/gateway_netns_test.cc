// Gateway discovery against gateways on the router of a routed path:
// miniupnpd, and stand-ins of our own for the answers miniupnpd never gives
// (carrier-grade NAT addresses, answers from off the LAN, several gateways):
// SSDP answers to the client's multicast search, and a description and
// control server over HTTP on the router's LAN address.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "launcher/internal/nettest/gateway.h"
#include "launcher/internal/nettest/nat_peers_testing.h"
#include "launcher/internal/nettest/testnet.h"

namespace kestru::nettest {
namespace {

using testnet::RoutedPath;

constexpr const char* kLanRouter = "192.168.77.1";
constexpr const char* kLanClient = "192.168.77.2";

// One gateway's SSDP answer: from `from`, pointing at `location` (when
// empty, at this stand-in's own description number `index`).
struct Answer {
  std::string from;
  std::string location;
};

struct Gateway {
  std::string externalIp;  // what its control URL answers
};

class StandIn {
 public:
  StandIn(const testnet::Namespace& router, std::vector<Gateway> gateways,
          std::vector<Answer> answers)
      : gateways_(std::move(gateways)), answers_(std::move(answers)) {
    testnet::Enter inside(router);
    if (!inside.ok()) return;
    for (std::size_t i = 0; i < gateways_.size(); ++i) {
      const std::string type = "urn:schemas-upnp-org:service:WANIPConnection:1";
      http_.Get("/desc" + std::to_string(i) + ".xml",
                [this, i, type](const httplib::Request&, httplib::Response& res) {
                  ++descriptionGets;
                  res.set_content(
                      "<?xml version=\"1.0\"?><root><device><deviceList><device><deviceList>"
                      "<device><serviceList><service><serviceType>" +
                          type + "</serviceType><controlURL>/ctl" + std::to_string(i) +
                          "</controlURL></service></serviceList></device></deviceList></device>"
                          "</deviceList></device></root>",
                      "text/xml");
                });
      http_.Post("/ctl" + std::to_string(i), [this, i, type](const httplib::Request& req,
                                                             httplib::Response& res) {
        if (req.get_header_value("SOAPAction") != "\"" + type + "#GetExternalIPAddress\"" ||
            req.body.find("<u:GetExternalIPAddress xmlns:u=\"" + type) == std::string::npos) {
          res.status = 400;
          return;
        }
        res.set_content(
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
            "<s:Body><u:GetExternalIPAddressResponse xmlns:u=\"" +
                type + "\"><NewExternalIPAddress>" + gateways_[i].externalIp +
                "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body>"
                "</s:Envelope>",
            "text/xml");
      });
    }
    port_ = http_.bind_to_any_port(kLanRouter);
    if (port_ <= 0) return;
    httpThread_ = std::thread([this] { http_.listen_after_bind(); });

    ssdp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(ssdp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(1900);
    if (::bind(ssdp_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return;
    ip_mreq group{};
    ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
    ::inet_pton(AF_INET, kLanRouter, &group.imr_interface);
    if (::setsockopt(ssdp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) return;
    timeval tv{0, 50000};
    ::setsockopt(ssdp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (const auto& a : answers_) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, a.from.c_str(), &from.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
      senders_.push_back(fd);
    }
    ssdpThread_ = std::jthread([this](std::stop_token stop) {
      char buf[2048];
      while (!stop.stop_requested()) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(ssdp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0 || std::string_view(buf, n).find("M-SEARCH") != 0) continue;
        ++searches;
        for (std::size_t i = 0; i < answers_.size(); ++i) {
          const std::string location = answers_[i].location.empty()
                                           ? "http://" + std::string(kLanRouter) + ":" +
                                                 std::to_string(port_) + "/desc" +
                                                 std::to_string(i) + ".xml"
                                           : answers_[i].location;
          const std::string reply =
              "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: x\r\nLOCATION: " + location +
              "\r\n\r\n";
          ::sendto(senders_[i], reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   len);
        }
      }
    });
    ok_ = true;
  }
  ~StandIn() {
    if (ssdpThread_.joinable()) {
      ssdpThread_.request_stop();
      ssdpThread_.join();
    }
    http_.stop();
    if (httpThread_.joinable()) httpThread_.join();
    for (int fd : senders_) ::close(fd);
    if (ssdp_ >= 0) ::close(ssdp_);
  }
  bool ok() const { return ok_; }
  std::atomic<int> searches{0};
  std::atomic<int> descriptionGets{0};

 private:
  std::vector<Gateway> gateways_;
  std::vector<Answer> answers_;
  httplib::Server http_;
  int port_ = 0;
  std::thread httpThread_;
  int ssdp_ = -1;
  std::vector<int> senders_;
  std::jthread ssdpThread_;
  bool ok_ = false;
};

TEST(GatewayNetns, AsksOnlyLanGatewaysForTheirExternalAddress) {
  if (auto why = testnet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::vector<Gateway> gateways;
    std::vector<Answer> answers;
    std::string want;  // address, or the error
    int descriptionGets;
  };
  const Case cases[] = {
      {"a gateway behind carrier-grade NAT, found by all three searches",
       {{"100.72.1.9"}},
       {{kLanRouter, ""}},
       "100.72.1.9",
       1},
      {"an empty answer, then the next gateway",
       {{""}, {"203.0.113.7"}},
       {{kLanRouter, ""}, {kLanRouter, ""}},
       "203.0.113.7",
       2},
      {"answers from a public address or pointing off the LAN are ignored",
       {{"203.0.113.7"}},
       {{RoutedPath::kRouterNear, ""}, {kLanRouter, "http://198.51.100.1:5000/desc0.xml"}},
       "no UPnP gateway found",
       0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutedPath path("gw" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    ASSERT_EQ(path.Create(), "");
    ASSERT_EQ(
        path.router().Exec({"ip", "addr", "add", std::string(kLanRouter) + "/24", "dev", "r0"}), 0);
    ASSERT_EQ(
        path.client().Exec({"ip", "addr", "add", std::string(kLanClient) + "/24", "dev", "c0"}), 0);
    ASSERT_EQ(path.client().Exec({"ip", "route", "add", "239.0.0.0/8", "dev", "c0"}), 0);
    StandIn gateway(path.router(), c.gateways, c.answers);
    ASSERT_TRUE(gateway.ok());
    std::expected<IpAddress, std::string> got;
    {
      testnet::Enter inside(path.client());
      ASSERT_TRUE(inside.ok());
      got = upnpExternalIP(ctx::Context::Background());
    }
    EXPECT_EQ(got ? got->String() : got.error(), c.want);
    EXPECT_EQ(gateway.searches, 3);
    EXPECT_EQ(gateway.descriptionGets, c.descriptionGets);
  }
}

TEST(GatewayNetns, AsksMiniupnpdForItsExternalAddress) {
  if (auto why = testnet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = testing::PeersUnavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    bool stun;  // miniupnpd learns its public address from coturn
    std::string want;
  };
  // Its external interface holds a documentation address, which miniupnpd
  // takes for a reserved one and does not report.
  const Case cases[] = {
      {"public address learned through STUN", true, RoutedPath::kRouterFar},
      {"external address on a reserved range", false, "no UPnP gateway answered"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutedPath path("gwm" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    ASSERT_EQ(path.Create(), "");
    ASSERT_TRUE(path.AddTargetAddress("198.51.100.11"));
    ASSERT_EQ(
        path.router().Exec({"ip", "addr", "add", std::string(kLanRouter) + "/24", "dev", "r0"}), 0);
    ASSERT_EQ(
        path.client().Exec({"ip", "addr", "add", std::string(kLanClient) + "/24", "dev", "c0"}), 0);
    // miniupnpd answers searches from its own LAN only.
    ASSERT_EQ(
        path.client().Exec({"ip", "route", "add", "239.0.0.0/8", "dev", "c0", "src", kLanClient}),
        0);
    testing::Coturn stun(path.target(), {{RoutedPath::kTarget, "198.51.100.11"}});
    ASSERT_TRUE(stun.ok()) << stun.Output();
    testing::Miniupnpd gateway(path.router(), {.wanInterface = "r1",
                                               .lanAddress = std::string(kLanRouter) + "/24",
                                               .stunServer = c.stun ? RoutedPath::kTarget : ""});
    ASSERT_TRUE(gateway.ok()) << gateway.Output();
    std::expected<IpAddress, std::string> got;
    {
      testnet::Enter inside(path.client());
      ASSERT_TRUE(inside.ok());
      got = upnpExternalIP(ctx::Context::Background());
    }
    EXPECT_EQ(got ? got->String() : got.error(), c.want) << gateway.Output();
  }
}

}  // namespace
}  // namespace kestru::nettest
