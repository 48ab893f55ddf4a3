#include "launcher/internal/adapters/inventory.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "launcher/internal/adapters/fake_system_testing.h"

namespace kestru::adapters {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

nettest::IpAddress v6(std::initializer_list<int> bytes) {
  std::array<std::uint8_t, 16> b{};
  int i = 0;
  for (int x : bytes) b[i++] = static_cast<std::uint8_t>(x);
  return nettest::IpAddress::V6(b);
}

NetAdapter adapter(std::uint32_t index, std::string name, std::string description,
                   std::uint32_t type, bool up = true) {
  NetAdapter a;
  a.index = index;
  a.guid = "{0000000" + std::to_string(index) + "-AAAA-BBBB-CCCC-DDDDDDDDDDDD}";
  a.friendlyName = std::move(name);
  a.description = std::move(description);
  a.ifType = type;
  a.up = up;
  a.mtu = 1500;
  return a;
}

std::string guidOf(std::uint32_t index) {
  return "{0000000" + std::to_string(index) + "-aaaa-bbbb-cccc-dddddddddddd}";
}

const Adapter* find(const AdaptersResult& r, std::string_view name) {
  for (const auto& a : r.adapters) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

std::vector<std::string> names(const std::vector<Filter>& filters) {
  std::vector<std::string> out;
  for (const auto& f : filters) out.push_back(f.kind + ":" + f.name + ":" + f.vendor);
  return out;
}

TEST(Inventory, KindsRoutesAndListing) {
  FakeSystem sys;
  auto eth = adapter(2, "Ethernet", "Intel(R) Ethernet I219", iftype::kEthernet);
  eth.txLinkSpeed = 1'000'000'000;
  eth.unicast = {v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                 v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})};
  auto mapped = adapter(3, "Mapped", "Realtek PCIe GbE", iftype::kEthernet);
  mapped.unicast = {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}),
                    v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2})};
  mapped.txLinkSpeed = ~std::uint64_t{0};
  sys.list = std::vector<NetAdapter>{
      adapter(1, "Loopback", "Software Loopback Interface 1", iftype::kLoopback),
      eth,
      mapped,
      adapter(4, "vEthernet", "Hyper-V Virtual Ethernet Adapter", iftype::kEthernet),
      adapter(5, "Dial-up", "Carrier dial-up", iftype::kPPP),
      adapter(6, "wg0", "WireGuard Tunnel", iftype::kPropVirtual),
      adapter(7, "Wi-Fi", "Killer Wireless", iftype::kWiFi),
      adapter(8, "Cell", "Mobile Broadband", iftype::kMobileGsm),
      adapter(9, "Cable", "Disconnected Ethernet", iftype::kEthernet, false),
      adapter(10, "Odd", "Firewire", 144),
  };
  sys.best = 6;
  AdapterWiFi w;
  w.signalPct = 80;
  w.channel = 36;
  sys.wlan[guidOf(7)] = w;

  const auto r = Adapters(sys, {});
  ASSERT_TRUE(r.result.ok());
  std::vector<std::pair<std::string, std::string>> kinds;
  for (const auto& a : r.adapters) kinds.emplace_back(a.name, a.kind);
  EXPECT_THAT(kinds, ElementsAre(std::pair<std::string, std::string>{"Ethernet", "ethernet"},
                                 std::pair<std::string, std::string>{"Mapped", "ethernet"},
                                 std::pair<std::string, std::string>{"vEthernet", "virtual"},
                                 std::pair<std::string, std::string>{"Dial-up", "virtual"},
                                 std::pair<std::string, std::string>{"wg0", "virtual"},
                                 std::pair<std::string, std::string>{"Wi-Fi", "wifi"},
                                 std::pair<std::string, std::string>{"Cell", "cellular"},
                                 std::pair<std::string, std::string>{"Odd", "other"}));
  EXPECT_EQ(find(r, "Ethernet")->linkMbps, 1000);
  EXPECT_TRUE(find(r, "Ethernet")->ipv6);
  EXPECT_FALSE(find(r, "Mapped")->ipv6);
  EXPECT_EQ(find(r, "Mapped")->linkMbps, 0);
  EXPECT_TRUE(find(r, "wg0")->isDefaultRoute);
  EXPECT_FALSE(find(r, "Ethernet")->isDefaultRoute);
  EXPECT_EQ(find(r, "Wi-Fi")->wifi, w);
  EXPECT_FALSE(find(r, "Ethernet")->wifi.has_value());

  // PPP and the WireGuard tunnel are VPNs; the one holding the route is
  // active on it.
  ASSERT_EQ(r.filters.size(), 2u);
  EXPECT_EQ(names(r.filters), (std::vector<std::string>{"vpn:Carrier dial-up:Carrier",
                                                        "vpn:WireGuard Tunnel:WireGuard"}));
  EXPECT_EQ(r.filters[0].activeOnDefault, false);
  EXPECT_EQ(r.filters[1].activeOnDefault, true);
  // No fixture: the listing is unavailable, which only adds a message.
  EXPECT_THAT(r.result.message, ::testing::StartsWith("WFP callouts couldn't be listed: "));
}

TEST(Inventory, ListFailureFillsNothingElse) {
  FakeSystem sys(R"({"power": {"activeScheme": "381b4222-f694-41f0-9685-ff5bb260df2e"}})");
  sys.list = std::unexpected(std::string("out of memory"));
  const auto r = Adapters(sys, {});
  EXPECT_EQ(r.result.code, nettest::kUnavailable);
  EXPECT_EQ(r.result.message, "GetAdaptersAddresses: out of memory");
  EXPECT_EQ(
      r.ToJson().Dump(),
      R"({"adapters":[],"filters":[],"code":24006,"message":"GetAdaptersAddresses: out of memory"})");
}

TEST(Inventory, CountersFromFirstRowThatIsNotAFilter) {
  FakeSystem sys;
  sys.list = std::vector<NetAdapter>{adapter(2, "Ethernet", "NIC", iftype::kEthernet)};
  sys.rows = std::vector<IfRow>{
      {2, "NIC-WFP Native MAC Layer LightWeight Filter-0000", true, {1, 1, 1, 1, 1, 1}},
      {2, "NIC", false, {10, 20, 1, 2, 3, 4}},
      {2, "NIC", false, {99, 99, 9, 9, 9, 9}}};
  auto r = Adapters(sys, {});
  EXPECT_EQ(r.adapters[0].counters, (AdapterCounters{10, 20, 1, 2, 3, 4}));

  sys.rows = std::unexpected(std::string("denied"));
  r = Adapters(sys, {});
  ASSERT_TRUE(r.result.ok());
  EXPECT_FALSE(r.adapters[0].counters.has_value());
}

constexpr std::string_view kRegistry = R"json({
  "interfaces": {},
  "registry": {
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}\\0001": {
      "NetCfgInstanceId": "{00000002-AAAA-BBBB-CCCC-DDDDDDDDDDDD}",
      "ProviderName": "Intel", "DriverVersion": "12.19.2.45", "DriverDate": "6-21-2006",
      "PnPCapabilities": 24, "*EEE": "1", "EEE": "0"
    },
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}\\0001\\Ndi\\params\\*EEE": {"default": "0"},
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}\\0001\\Ndi\\params\\EEE": {},
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}\\0001\\Ndi\\params\\*SelectiveSuspend": {"default": " 0 "},
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}\\0002": {
      "NetCfgInstanceId": "{00000003-aaaa-bbbb-cccc-dddddddddddd}", "DriverDate": "13-1-2020",
      "PnPCapabilities": {"error": 5}
    },
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}\\0003": {
      "NetCfgInstanceId": "{00000007-aaaa-bbbb-cccc-dddddddddddd}", "ProviderName": "Killer"
    },
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}\\Properties": {
      "NetCfgInstanceId": "{00000004-aaaa-bbbb-cccc-dddddddddddd}"
    },
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e974-e325-11ce-bfc1-08002be10318}\\0000": {
      "ComponentId": "ms_wfplwf_lower", "DriverDesc": "WFP Native MAC Layer LightWeight Filter", "ProviderName": "Example"
    },
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e974-e325-11ce-bfc1-08002be10318}\\0000\\Ndi": {"FilterClass": "ms_medium_converter_top"},
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e974-e325-11ce-bfc1-08002be10318}\\0001": {
      "ComponentId": "npcap", "DriverDesc": "Npcap Packet Driver (NPCAP)", "ProviderName": "Nmap Project"
    },
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e974-e325-11ce-bfc1-08002be10318}\\0001\\Ndi": {"FilterClass": "compression"},
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e974-e325-11ce-bfc1-08002be10318}\\0002": {
      "ComponentId": "gamefilter", "DriverDesc": "", "ProviderName": "Other Vendor"
    },
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e974-e325-11ce-bfc1-08002be10318}\\0002\\Ndi": {"FilterClass": "custom"},
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e974-e325-11ce-bfc1-08002be10318}\\0003": {
      "ComponentId": "pacer", "DriverDesc": "QoS Packet Scheduler", "ProviderName": "microsoft"
    },
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e974-e325-11ce-bfc1-08002be10318}\\0003\\Ndi": {"FilterClass": "scheduler"},
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e974-e325-11ce-bfc1-08002be10318}\\0004": {
      "ComponentId": "vpnproto", "DriverDesc": "A protocol", "ProviderName": "Someone"
    },
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e974-e325-11ce-bfc1-08002be10318}\\0005": {
      "ComponentId": "kestru_lwf", "DriverDesc": "Kestru Filter", "ProviderName": "Kestru Example Ltd."
    },
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e974-e325-11ce-bfc1-08002be10318}\\0005\\Ndi": {"FilterClass": "custom"}
  },
  "power": {"activeScheme": "{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C}", "batterySaver": false,
            "plans": {"8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c": {"ac": 0, "dc": 2}}}
})json";

TEST(Inventory, DriverPowerAndFiltersFromTheRegistry) {
  FakeSystem sys(kRegistry);
  auto wifi = adapter(7, "Wi-Fi", "Killer Wireless", iftype::kWiFi);
  sys.list = std::vector<NetAdapter>{adapter(2, "Ethernet", "Intel NIC", iftype::kEthernet),
                                     adapter(3, "Second", "Realtek NIC", iftype::kEthernet), wifi,
                                     adapter(4, "Third", "Plain NIC", iftype::kEthernet)};
  sys.power.onBattery = true;
  const auto r = Adapters(sys, {});

  EXPECT_EQ(r.powerPlan, "high-performance");
  EXPECT_EQ(r.onBattery, true);
  EXPECT_EQ(r.batterySaver, false);

  const Adapter& eth = *find(r, "Ethernet");
  ASSERT_TRUE(eth.driver && eth.power);
  EXPECT_EQ(eth.driver->provider, "Intel");
  EXPECT_EQ(eth.driver->version, "12.19.2.45");
  EXPECT_EQ(eth.driver->date, "2006-06-21");
  EXPECT_EQ(eth.power->eee, true);  // *EEE is on though EEE is off
  EXPECT_EQ(eth.power->selectiveSuspend, false);
  EXPECT_EQ(eth.power->turnOffAllowed, false);  // bit 0x8 of 24
  EXPECT_EQ(eth.powerSaving, true);

  const Adapter& second = *find(r, "Second");
  ASSERT_TRUE(second.driver && second.power);
  EXPECT_EQ(second.driver->date, "");
  EXPECT_FALSE(second.power->eee.has_value());
  EXPECT_FALSE(second.power->turnOffAllowed.has_value());  // unreadable, not absent
  EXPECT_EQ(second.powerSaving, false);                    // EEE not exposed

  // On battery the plan's battery value applies.
  const Adapter& w = *find(r, "Wi-Fi");
  ASSERT_TRUE(w.power);
  EXPECT_EQ(w.power->wifiMode, "medium");
  EXPECT_EQ(w.power->turnOffAllowed, true);  // PnPCapabilities absent
  EXPECT_EQ(w.powerSaving, true);

  // A non-numbered class subkey is not an adapter.
  EXPECT_FALSE(find(r, "Third")->driver.has_value());

  EXPECT_EQ(names(r.filters),
            (std::vector<std::string>{"ndis-lwf:Npcap Packet Driver (NPCAP):Nmap Project",
                                      "ndis-lwf:gamefilter:Other Vendor"}));
  AdaptersResult one;
  one.adapters = {eth};
  EXPECT_EQ(
      one.ToJson().Dump(),
      R"({"adapters":[{"name":"Ethernet","description":"Intel NIC","kind":"ethernet","isDefaultRoute":false,"linkMbps":0,"mtu":1500,"ipv6":false,"powerSaving":true,"power":{"eee":true,"selectiveSuspend":false,"turnOffAllowed":false},"driver":{"provider":"Intel","version":"12.19.2.45","date":"2006-06-21"}}],"filters":[],"code":1})");
}

// What the device reports fills what the registry leaves unknown; the
// registry's own values and the plan's Wi-Fi mode stay first.
TEST(Inventory, DevicePowerFillsWhatTheRegistryLeavesOpen) {
  struct Case {
    const char* name;
    std::string_view fixture;
    NetAdapter adapter;
    DevicePower device;
    std::optional<bool> powerSaving, eee, turnOffAllowed;
    bool hasPower;
  };
  const auto eth = [](std::uint32_t i) { return adapter(i, "A", "NIC", iftype::kEthernet); };
  const auto wifi = [](std::uint32_t i) { return adapter(i, "A", "WLAN", iftype::kWiFi); };
  const Case cases[] = {
      {"ethernet without registry", kRegistry, eth(5), {true, false, {}}, true, true, false, true},
      {"ethernet, device silent", kRegistry, eth(5), {}, {}, {}, {}, false},
      {"ethernet, EEE off", kRegistry, eth(5), {false, {}, {}}, false, false, {}, true},
      {"registry values win", kRegistry, eth(2), {false, true, {}}, true, true, false, true},
      {"registry leaves them unknown",
       kRegistry,
       eth(3),
       {false, true, {}},
       false,
       false,
       true,
       true},
      {"wi-fi without a plan mode", "{}", wifi(5), {{}, {}, true}, true, {}, {}, false},
      {"wi-fi power save off", "{}", wifi(5), {{}, true, false}, false, {}, true, true},
      {"wi-fi plan mode wins", kRegistry, wifi(7), {{}, false, true}, false, {}, true, true},
      {"cellular has no such settings",
       kRegistry,
       adapter(5, "A", "LTE", iftype::kMobileGsm),
       {true, true, true},
       {},
       {},
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys(c.fixture);
    sys.power.onBattery = false;  // the plan's mains value: "off"
    sys.list = std::vector<NetAdapter>{c.adapter};
    sys.device[c.adapter.index] = c.device;
    const auto r = Adapters(sys, {});
    ASSERT_EQ(r.adapters.size(), 1u);
    const Adapter& a = r.adapters[0];
    EXPECT_EQ(a.powerSaving, c.powerSaving);
    ASSERT_EQ(a.power.has_value(), c.hasPower);
    if (!a.power) continue;
    EXPECT_EQ(a.power->eee, c.eee);
    EXPECT_EQ(a.power->turnOffAllowed, c.turnOffAllowed);
  }
}

TEST(Inventory, DriverDates) {
  const std::pair<std::string_view, std::string_view> cases[] = {{"6-21-2006", "2006-06-21"},
                                                                 {"12-31-1980", "1980-12-31"},
                                                                 {"13-1-2020", ""},
                                                                 {"1-1-1970", ""},
                                                                 {"0-5-2020", ""},
                                                                 {"1-32-2020", ""},
                                                                 {"1-1", ""},
                                                                 {"a-b-c", ""},
                                                                 {"1-1-2020-", ""},
                                                                 {"", ""},
                                                                 {"01-02-2003", "2003-01-02"},
                                                                 {"1--1-2020", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(driverDate(in), want) << in;
}

TEST(Inventory, DriverSwitchReadsValueThenDefinition) {
  FakeSystem sys(R"({"registry": {
    "A": {"On": "1", "Off": "0", "Junk": "yes", "Num": 1},
    "A\\Ndi\\params\\On": {}, "A\\Ndi\\params\\Off": {"default": "1"},
    "A\\Ndi\\params\\Junk": {}, "A\\Ndi\\params\\Dflt": {"default": " 7 "},
    "A\\Ndi\\params\\Nothing": {}, "A\\Ndi\\params\\Num": {}}})");
  const std::pair<std::string_view, std::optional<bool>> cases[] = {{"On", true},
                                                                    {"Off", false},
                                                                    {"Junk", std::nullopt},
                                                                    {"Dflt", true},
                                                                    {"Nothing", std::nullopt},
                                                                    {"Hidden", std::nullopt},
                                                                    {"Num", std::nullopt}};
  for (const auto& [kw, want] : cases) EXPECT_EQ(driverSwitch(sys, "A", kw), want) << kw;
}

constexpr std::string_view kWfp = R"({"wfp": {
  "providers": {"p1": "Other Vendor Firewall", "p2": "Microsoft Corporation", "p3": "",
                "p4": "Kestru Example Ltd."},
  "callouts": [
    {"name": "fw callout 1", "provider": "p1"}, {"name": "fw callout 2", "provider": "p1"},
    {"name": "fw callout 3", "provider": "p1"}, {"name": "fw callout 4", "provider": "p1"},
    {"name": "fw callout 5", "provider": "p1"}, {"name": "system", "provider": "p2"},
    {"name": "nameless", "provider": "p3"}, {"name": "no provider"},
    {"name": "unknown provider", "provider": "p9"},
    {"name": "Kestru redirect", "provider": "p4"}]}})";

TEST(Inventory, FilteringPlatformProvidersListedOnce) {
  FakeSystem sys(kWfp);
  auto [found, err] = wfpCallouts(sys);
  EXPECT_EQ(err, "");
  EXPECT_EQ(names(found),
            (std::vector<std::string>{"wfp-callout:fw callout 1:Other Vendor Firewall",
                                      "wfp-callout:Kestru redirect:Kestru Example Ltd."}));
  EXPECT_EQ(sys.sim.openHandles(), 0);
  // Our own provider never reaches the page.
  EXPECT_EQ(names(Adapters(sys, {}).filters),
            (std::vector<std::string>{"wfp-callout:fw callout 1:Other Vendor Firewall"}));
}

TEST(Inventory, FilteringPlatformPagesAndFailures) {
  std::string many = R"({"wfp": {"providers": {)";
  for (int i = 0; i < 300; ++i) many += (i ? "," : "") + fmt::format(R"("k{}": "Vendor {}")", i, i);
  many += R"(}, "callouts": [)";
  for (int i = 0; i < 300; ++i)
    many += (i ? "," : "") + fmt::format(R"({{"name": "c{}", "provider": "k{}"}})", i, i);
  many += "]";
  const auto with = [&](std::string_view extra) { return many + std::string(extra) + "}}"; };

  struct Case {
    std::string fixture;
    std::size_t found;
    std::string err;
  };
  const Case cases[] = {
      {with(""), 300, ""},
      {with(R"(, "enumStatus": 2150760451, "enumFailPage": 1)"), 256,
       "FwpmCalloutEnum0: 0x80320003"},
      {with(R"(, "enumStatus": 6)"), 0, "FwpmCalloutEnum0: 0x6"},
      {with(R"(, "enumHandleStatus": 87)"), 0, "FwpmCalloutCreateEnumHandle0: 0x57"},
      {with(R"(, "openStatus": 5)"), 0, "FwpmEngineOpen0: 0x5"},
      {"{}", 0, "the filtering platform is not available on this system"},
  };
  for (const auto& c : cases) {
    FakeSystem sys(c.fixture);
    auto [found, err] = wfpCallouts(sys);
    EXPECT_EQ(found.size(), c.found) << c.err;
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(sys.sim.openHandles(), 0) << c.err;
  }
}

TEST(Inventory, WithoutRightsToTheEngineOtherFiltersStay) {
  FakeSystem sys(std::string(kRegistry).substr(0, std::string(kRegistry).rfind('}')) +
                 R"(, "wfp": {"openStatus": 5}})");
  sys.list = std::vector<NetAdapter>{adapter(6, "wg0", "WireGuard Tunnel", iftype::kPropVirtual)};
  const auto r = Adapters(sys, {});
  EXPECT_EQ(r.result.code, nettest::kOK);
  EXPECT_EQ(r.result.message, "WFP callouts couldn't be listed: FwpmEngineOpen0: 0x5");
  EXPECT_EQ(names(r.filters),
            (std::vector<std::string>{"vpn:WireGuard Tunnel:WireGuard",
                                      "ndis-lwf:Npcap Packet Driver (NPCAP):Nmap Project",
                                      "ndis-lwf:gamefilter:Other Vendor"}));
}

TEST(Inventory, OwnComponentsLeftOut) {
  const std::vector<Filter> in = {{"A", "vpn", "B", {}},
                                  {"Kestru Filter", "ndis-lwf", "Other", {}},
                                  {"C", "wfp-callout", "QuanDrel Ltd", {}},
                                  {"D", "ndis-lwf", "kestrUX", {}},
                                  {"E", "wfp-callout", "Vendor", true}};
  EXPECT_EQ(names(withoutOwn(in, {})),
            (std::vector<std::string>{"vpn:A:B", "wfp-callout:E:Vendor"}));
}

TEST(Inventory, MarkActive) {
  std::vector<Adapter> adapters(2);
  adapters[0].description = "Other NIC";
  adapters[1].description = "Intel(R) Ethernet";
  adapters[1].isDefaultRoute = true;
  const std::vector<IfRow> rows = {
      {5, "Intel(R) Ethernet-Npcap Packet Driver (NPCAP)-0000", true, {}},
      {5, "Intel(R) Ethernet-Not A Filter-0000", false, {}},
      {6, "Other NIC-Game Filter-0000", true, {}}};
  std::vector<Filter> filters = {{"Intel(R) Ethernet", "vpn", "Intel(R)", {}},
                                 {"Other NIC", "vpn", "Other", {}},
                                 {"npcap packet driver", "ndis-lwf", "Nmap", {}},
                                 {"Game Filter", "ndis-lwf", "Game", {}},
                                 {"Callout", "wfp-callout", "X", {}}};
  auto marked = filters;
  markActive(marked, rows, adapters);
  EXPECT_EQ(marked[0].activeOnDefault, true);
  EXPECT_EQ(marked[1].activeOnDefault, false);
  EXPECT_EQ(marked[2].activeOnDefault, true);
  EXPECT_EQ(marked[3].activeOnDefault, false);
  EXPECT_EQ(marked[4].activeOnDefault, std::nullopt);

  // No filter interface on the default adapter: filter drivers stay unknown.
  marked = filters;
  markActive(marked, {rows[1], rows[2]}, adapters);
  EXPECT_EQ(marked[0].activeOnDefault, true);
  EXPECT_EQ(marked[2].activeOnDefault, std::nullopt);

  // No default route: nothing is marked.
  adapters[1].isDefaultRoute = false;
  marked = filters;
  markActive(marked, rows, adapters);
  for (const auto& f : marked) EXPECT_EQ(f.activeOnDefault, std::nullopt) << f.name;
}

TEST(Inventory, PlanNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a1841308-3541-4fab-bc81-f71556f20b4a", "power-saver"},
      {"{381B4222-F694-41F0-9685-FF5BB260DF2E}", "balanced"},
      {"8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c", "high-performance"},
      {"e9a42b02-d5df-448d-aa00-03f14749eb61", "ultimate-performance"},
      {"e9a42b02-d5df-448d-aa00-03f14749eb62", "custom"}};
  for (const auto& [guid, name] : cases) EXPECT_EQ(planName(guid), name);
}

// The fixture scripts/run uses: it reads cleanly and shows another vendor's
// components in the path, never ours.
TEST(Inventory, DemoFixture) {
  std::ifstream in(DEMO_FIXTURE);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  const auto at = text.find("@DEFAULT_INTERFACE@");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 19, "eth0");
  FakeSystem sys(text);
  EXPECT_EQ(sys.sim.loadError(), "");
  auto eth = adapter(2, "eth0", "Example NIC", iftype::kEthernet);
  eth.guid = "{6f1c2a4e-0d2b-4c1e-9a57-3b8e2f1d0a11}";
  sys.list = std::vector<NetAdapter>{eth};
  const auto r = Adapters(sys, {});
  EXPECT_EQ(r.result.message, "");
  EXPECT_EQ(r.powerPlan, "balanced");
  ASSERT_TRUE(r.adapters[0].driver && r.adapters[0].power);
  EXPECT_EQ(r.adapters[0].driver->date, "2023-06-21");
  EXPECT_EQ(names(r.filters),
            (std::vector<std::string>{
                "ndis-lwf:Example VPN Client Filter Driver:Example VPN Inc.",
                "wfp-callout:Other Vendor Stream Inspection:Other Vendor Web Protection"}));
}

}  // namespace
}  // namespace kestru::adapters
