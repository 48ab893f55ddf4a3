// The inventory over real links: veth pairs, a bridge and a tun device in
// namespaces this test makes, with addresses of both families and a
// default route.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "launcher/internal/adapters/inventory.h"
#include "launcher/internal/adapters/linux_net.h"
#include "launcher/internal/adapters/linux_system.h"
#include "launcher/internal/nettest/testnet.h"

namespace kestru::adapters {
namespace {

namespace testnet = nettest::testnet;

const Adapter* find(const AdaptersResult& r, std::string_view name) {
  for (const auto& a : r.adapters) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testnet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string tag = std::to_string(::getpid());
    host_ = std::make_unique<testnet::Namespace>("kadp-h-" + tag);
    peer_ = std::make_unique<testnet::Namespace>("kadp-p-" + tag);
    ASSERT_TRUE(host_->created() && peer_->created());
    const std::vector<std::vector<std::string>> host = {
        {"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
        {"ip", "link", "set", "v1", "netns", peer_->name()},
        {"ip", "link", "set", "v0", "mtu", "1400", "up"},
        {"ip", "addr", "add", "192.0.2.2/24", "dev", "v0"},
        {"ip", "-6", "addr", "add", "2001:db8::2/64", "dev", "v0", "nodad"},
        {"ip", "route", "add", "default", "via", "192.0.2.1"},
        {"ip", "link", "add", "br0", "type", "bridge"},
        {"ip", "link", "add", "v2", "type", "veth", "peer", "name", "v3"},
        {"ip", "link", "set", "v2", "master", "br0"},
        {"ip", "link", "set", "v2", "up"},
        {"ip", "link", "set", "v3", "up"},
        {"ip", "link", "set", "br0", "up"},
        {"ip", "addr", "add", "198.51.100.1/24", "dev", "br0"},
        {"ip", "link", "add", "v4", "type", "veth", "peer", "name", "v5"},
        {"ip", "link", "set", "lo", "up"},
    };
    for (const auto& cmd : host) ASSERT_EQ(host_->Exec(cmd), 0) << cmd[1] << " " << cmd[2];
    const std::vector<std::vector<std::string>> peer = {
        {"ip", "link", "set", "v1", "up"},
        {"ip", "addr", "add", "192.0.2.1/24", "dev", "v1"},
    };
    for (const auto& cmd : peer) ASSERT_EQ(peer_->Exec(cmd), 0) << cmd[1] << " " << cmd[2];
  }

  // A tun device whose carrier lasts as long as this descriptor.
  int openTun(const char* name) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  std::unique_ptr<testnet::Namespace> host_, peer_;
};

TEST_F(Links, KindsRouteMtuAddressesAndCounters) {
  testnet::Enter inside(*host_);
  ASSERT_TRUE(inside.ok());
  const int tun = openTun("tun0");
  ASSERT_GE(tun, 0);
  ASSERT_EQ(host_->Exec({"ip", "link", "set", "tun0", "up"}), 0);
  ASSERT_EQ(host_->Exec({"ip", "-6", "addr", "add", "fe80::5/64", "dev", "tun0", "nodad"}), 0);

  LinuxSystem sys{Simulation()};
  const AdaptersResult before = Adapters(sys, {});
  ASSERT_TRUE(before.result.ok()) << before.result.message;

  std::vector<std::string> listed;
  for (const auto& a : before.adapters) listed.push_back(a.name);
  // In interface index order (a veth peer gets its index first).
  EXPECT_EQ(listed, (std::vector<std::string>{"v0", "br0", "v3", "v2", "tun0"}));

  const Adapter* v0 = find(before, "v0");
  ASSERT_NE(v0, nullptr);
  EXPECT_EQ(v0->kind, "virtual");
  EXPECT_TRUE(v0->isDefaultRoute);
  EXPECT_EQ(v0->mtu, 1400u);
  EXPECT_TRUE(v0->ipv6);
  EXPECT_EQ(v0->linkMbps, 10000);
  ASSERT_TRUE(v0->counters.has_value());

  for (std::string_view name : {"br0", "tun0", "v2"}) {
    const Adapter* a = find(before, name);
    ASSERT_NE(a, nullptr) << name;
    EXPECT_EQ(a->kind, "virtual") << name;
    EXPECT_FALSE(a->isDefaultRoute) << name;
    EXPECT_FALSE(a->ipv6) << name;  // link-local only, or none
  }
  EXPECT_EQ(find(before, "tun0")->description, "TUN virtual adapter");
  // Without a fixture nothing is simulated: no plan, no filters but the
  // listing's own message.
  EXPECT_EQ(before.powerPlan, "");
  EXPECT_TRUE(before.filters.empty());

  // Traffic through v0 moves its counters both ways (ARP and the peer's
  // port-unreachable answers come back).
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    char buf[64];
    (void)::recv(s, buf, sizeof buf, MSG_DONTWAIT);
    ::usleep(20'000);  // lets the peer's answer arrive
  }
  ::close(s);
  const AdaptersResult after = Adapters(sys, {});
  const Adapter* v0after = find(after, "v0");
  ASSERT_TRUE(v0after && v0after->counters);
  EXPECT_GE(v0after->counters->txPackets, v0->counters->txPackets + 5);
  EXPECT_GT(v0after->counters->rxPackets, v0->counters->rxPackets);
  ::close(tun);
}

TEST_F(Links, NoDefaultRouteAndFixtureNames) {
  testnet::Enter inside(*host_);
  ASSERT_TRUE(inside.ok());
  ASSERT_EQ(host_->Exec({"ip", "route", "del", "default"}), 0);
  LinuxSystem sys{Simulation::FromText(R"({
    "interfaces": {"v0": "{11111111-2222-3333-4444-555555555555}"},
    "registry": {
      "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}\\0007":
        {"NetCfgInstanceId": "{11111111-2222-3333-4444-555555555555}", "ProviderName": "Fixture"}}})")};
  const AdaptersResult r = Adapters(sys, {});
  for (const auto& a : r.adapters) EXPECT_FALSE(a.isDefaultRoute) << a.name;
  const Adapter* v0 = find(r, "v0");
  ASSERT_NE(v0, nullptr);
  EXPECT_EQ(v0->guid, "{11111111-2222-3333-4444-555555555555}");
}

// A veth has no EEE, no runtime power control and no wireless device: every
// power fact stays unknown, as it does for loopback.
TEST_F(Links, VirtualDevicesReportNoPowerFacts) {
  testnet::Enter inside(*host_);
  ASSERT_TRUE(inside.ok());
  LinuxSystem sys{Simulation()};
  const auto links = linuxnet::links();
  ASSERT_TRUE(links.has_value()) << links.error();
  for (const char* name : {"v0", "lo"}) {
    const auto it = std::find_if(links->begin(), links->end(),
                                 [&](const NetAdapter& l) { return l.friendlyName == name; });
    ASSERT_NE(it, links->end()) << name;
    NetAdapter a = *it;
    EXPECT_EQ(linuxnet::devicePower(name, a.index), DevicePower{}) << name;
    a.ifType = iftype::kWiFi;  // asked as if wireless, it still answers nothing
    EXPECT_EQ(sys.devicePower(a), DevicePower{}) << name;
  }
}

TEST(DevicePower, RuntimePowerControlText) {
  const std::pair<std::string_view, std::optional<bool>> cases[] = {
      {"auto", true},
      {"auto\n", true},
      {"on", false},
      {"on\n", false},
      {"", std::nullopt},
      {"off", std::nullopt},
      {"automatic", std::nullopt},
  };
  for (auto [text, want] : cases) EXPECT_EQ(linuxnet::turnOffAllowedFrom(text), want) << text;
}

TEST(PowerSupply, MainsAndBattery) {
  const std::string root = ::testing::TempDir() + "/adapters_power_" + std::to_string(::getpid());
  const auto write = [&](const std::string& dev, const std::string& file, const std::string& v) {
    std::filesystem::create_directories(root + "/" + dev);
    std::ofstream(root + "/" + dev + "/" + file) << v << "\n";
  };
  EXPECT_EQ(linuxnet::onBattery(root), std::nullopt);
  write("BAT0", "type", "Battery");
  write("BAT0", "status", "Discharging");
  EXPECT_EQ(linuxnet::onBattery(root), true);
  write("AC", "type", "Mains");
  write("AC", "online", "1");
  EXPECT_EQ(linuxnet::onBattery(root), false);
  write("AC", "online", "0");
  EXPECT_EQ(linuxnet::onBattery(root), true);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kestru::adapters
