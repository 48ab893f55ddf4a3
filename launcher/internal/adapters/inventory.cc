#include "launcher/internal/adapters/inventory.h"

#include <fmt/format.h>

#include <charconv>
#include <set>

#include "launcher/internal/text/text.h"

namespace kestru::adapters {

namespace hints {
const std::vector<std::string_view> kVirtual = {
    "virtual",  "hyper-v",   "vethernet", "vmware",      "virtualbox", "loopback",
    "npcap",    "tap-",      "wintun",    "wireguard",   "tunnel",     "vpn",
    "zerotier", "tailscale", "nordlynx",  "wan miniport"};
const std::vector<std::string_view> kVPN = {
    "tap-",       "wintun",           "wireguard", "vpn",           "openvpn",
    "zerotier",   "tailscale",        "nordlynx",  "expressvpn",    "surfshark",
    "proton",     "cisco anyconnect", "fortinet",  "globalprotect", "pangp",
    "juniper",    "sonicwall",        "radmin",    "hamachi",       "mullvad",
    "windscribe", "cloudflare warp"};
const std::vector<std::string_view> kOwn = {"kestru", "quandrel"};
}  // namespace hints

namespace {

constexpr std::size_t kWfpPage = 256;

std::string joinKey(std::string_view a, std::string_view b) {
  std::string out(a);
  out += '\\';
  out += b;
  return out;
}

std::optional<long long> parseInteger(std::string_view s) {
  s = text::TrimSpace(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string stringOrEmpty(System& sys, std::string_view key, std::string_view name) {
  auto v = sys.stringValue(key, name);
  return v ? *v : std::string();
}

bool isGlobalUnicastV6(const nettest::IpAddress& a) {
  if (!a.is_v6()) return false;
  const auto& b = a.bytes();
  bool v4mapped = true;
  for (int i = 0; i < 10; ++i) v4mapped = v4mapped && b[i] == 0;
  v4mapped = v4mapped && b[10] == 0xff && b[11] == 0xff;
  if (v4mapped) return false;
  bool zeroTo14 = true;
  for (int i = 0; i < 15; ++i) zeroTo14 = zeroTo14 && b[i] == 0;
  if (zeroTo14 && (b[15] == 0 || b[15] == 1)) return false;  // unspecified, loopback
  if (b[0] == 0xff) return false;                            // multicast
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;   // link-local
  return true;
}

std::string kindOf(const NetAdapter& a) {
  using namespace iftype;
  if (a.ifType == kPPP || a.ifType == kPropVirtual || a.ifType == kTunnel ||
      hasHint(a.description, hints::kVirtual)) {
    return "virtual";
  }
  switch (a.ifType) {
    case kEthernet:
      return "ethernet";
    case kWiFi:
      return "wifi";
    case kMobileGsm:
    case kMobileCdma:
      return "cellular";
    default:
      return "other";
  }
}

std::string firstWord(std::string_view s) {
  const auto start = s.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  s.remove_prefix(start);
  return std::string(s.substr(0, s.find_first_of(" \t\r\n")));
}

json::Value wifiJson(const AdapterWiFi& w) {
  json::Value o = json::Value::Record();
  o.Set("signalPct", w.signalPct);
  o.Set("band", w.band);
  o.Set("channel", w.channel);
  o.Set("phy", w.phy);
  if (w.rssiDbm != 0) o.Set("rssiDbm", w.rssiDbm);
  if (w.rxMbps != 0) o.Set("rxMbps", w.rxMbps);
  if (w.txMbps != 0) o.Set("txMbps", w.txMbps);
  if (w.backgroundScan) o.Set("backgroundScan", *w.backgroundScan);
  if (w.sameChannelNetworks) o.Set("sameChannelNetworks", *w.sameChannelNetworks);
  return o;
}

json::Value adapterJson(const Adapter& a) {
  json::Value o = json::Value::Record();
  o.Set("name", a.name);
  o.Set("description", a.description);
  o.Set("kind", a.kind);
  o.Set("isDefaultRoute", a.isDefaultRoute);
  o.Set("linkMbps", a.linkMbps);
  o.Set("mtu", a.mtu);
  o.Set("ipv6", a.ipv6);
  if (a.wifi) o.Set("wifi", wifiJson(*a.wifi));
  if (a.powerSaving) o.Set("powerSaving", *a.powerSaving);
  if (a.power) {
    json::Value p = json::Value::Record();
    if (!a.power->wifiMode.empty()) p.Set("wifiMode", a.power->wifiMode);
    if (a.power->eee) p.Set("eee", *a.power->eee);
    if (a.power->selectiveSuspend) p.Set("selectiveSuspend", *a.power->selectiveSuspend);
    if (a.power->turnOffAllowed) p.Set("turnOffAllowed", *a.power->turnOffAllowed);
    o.Set("power", std::move(p));
  }
  if (a.driver) {
    json::Value d = json::Value::Record();
    if (!a.driver->provider.empty()) d.Set("provider", a.driver->provider);
    if (!a.driver->version.empty()) d.Set("version", a.driver->version);
    if (!a.driver->date.empty()) d.Set("date", a.driver->date);
    o.Set("driver", std::move(d));
  }
  if (a.counters) {
    const auto& c = *a.counters;
    json::Value j = json::Value::Record();
    j.Set("rxPackets", c.rxPackets);
    j.Set("txPackets", c.txPackets);
    j.Set("rxErrors", c.rxErrors);
    j.Set("txErrors", c.txErrors);
    j.Set("rxDiscards", c.rxDiscards);
    j.Set("txDiscards", c.txDiscards);
    o.Set("counters", std::move(j));
  }
  return o;
}

}  // namespace

json::Value AdaptersResult::ToJson() const {
  json::Value o = json::Value::Record();
  json::Value list = json::Value::List();
  for (const auto& a : adapters) list.Add(adapterJson(a));
  o.Set("adapters", std::move(list));
  json::Value fl = json::Value::List();
  for (const auto& f : filters) {
    json::Value j = json::Value::Record();
    j.Set("name", f.name);
    j.Set("kind", f.kind);
    j.Set("vendor", f.vendor);
    if (f.activeOnDefault) j.Set("activeOnDefault", *f.activeOnDefault);
    fl.Add(std::move(j));
  }
  o.Set("filters", std::move(fl));
  if (onBattery) o.Set("onBattery", *onBattery);
  if (batterySaver) o.Set("batterySaver", *batterySaver);
  if (!powerPlan.empty()) o.Set("powerPlan", powerPlan);
  result.WriteTo(o);
  return o;
}

bool hasHint(std::string_view text, std::span<const std::string_view> list) {
  const std::string lower = text::ToLower(text);
  for (auto h : list) {
    if (lower.find(h) != std::string::npos) return true;
  }
  return false;
}

bool isOwn(const Filter& f) {
  return hasHint(f.name, hints::kOwn) || hasHint(f.vendor, hints::kOwn);
}

std::vector<Filter> withoutOwn(std::vector<Filter> filters, const logging::Logger& log) {
  std::vector<Filter> out;
  out.reserve(filters.size());
  for (auto& f : filters) {
    if (isOwn(f)) {
      log.Debug("adapters: own component left out of filters",
                {{"name", f.name}, {"kind", f.kind}, {"vendor", f.vendor}});
      continue;
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::string driverDate(std::string_view s) {
  int parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const auto dash = i < 2 ? s.find('-') : std::string_view::npos;
    if (i < 2 && dash == std::string_view::npos) return {};
    const auto piece = s.substr(0, dash);
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
    if (ec != std::errc() || p != piece.data() + piece.size() || piece.empty()) return {};
    s = dash == std::string_view::npos ? std::string_view() : s.substr(dash + 1);
  }
  const auto [month, day, year] = parts;
  if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1980 || year > 9999) return {};
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::optional<bool> driverSwitch(System& sys, const std::string& subkeyPath,
                                 std::string_view keyword) {
  const std::string definition = joinKey(joinKey(subkeyPath, "Ndi\\params"), keyword);
  if (!sys.keyExists(definition)) return std::nullopt;
  auto value = sys.stringValue(subkeyPath, keyword);
  if (!value) value = sys.stringValue(definition, "default");
  if (!value) return std::nullopt;
  const auto n = parseInteger(*value);
  if (!n) return std::nullopt;
  return *n != 0;
}

std::map<std::string, std::string> netClassKeys(System& sys) {
  std::map<std::string, std::string> out;
  auto keys = sys.subkeys(kAdapterClassKey);
  if (!keys) return out;
  for (const auto& k : *keys) {
    if (k.size() != 4) continue;
    auto id = sys.stringValue(joinKey(kAdapterClassKey, k), "NetCfgInstanceId");
    if (id) out.emplace(text::ToLower(*id), k);
  }
  return out;
}

std::pair<std::optional<AdapterDriver>, std::optional<AdapterPower>> adapterDetails(
    System& sys, const std::string& subkey) {
  const std::string key = joinKey(kAdapterClassKey, subkey);
  if (!sys.keyExists(key)) return {};
  AdapterDriver d;
  d.provider = stringOrEmpty(sys, key, "ProviderName");
  d.version = stringOrEmpty(sys, key, "DriverVersion");
  d.date = driverDate(stringOrEmpty(sys, key, "DriverDate"));
  AdapterPower p;
  p.selectiveSuspend = driverSwitch(sys, key, "*SelectiveSuspend");
  for (std::string_view kw : {"*EEE", "EEE", "EEELinkAdvertisement"}) {
    const auto on = driverSwitch(sys, key, kw);
    if (!on) continue;
    p.eee = p.eee.value_or(false) || *on;
  }
  auto caps = sys.dwordValue(key, "PnPCapabilities");
  if (caps) {
    p.turnOffAllowed = (*caps & 0x8) == 0;
  } else if (caps.error().notFound()) {
    p.turnOffAllowed = true;
  }
  return {d, p};
}

namespace {

// The device's own answers fill only what the registry left unknown.
void addDevicePower(Adapter& a, const DevicePower& device) {
  if (!device.eee && !device.turnOffAllowed) return;
  if (!a.power) a.power.emplace();
  if (!a.power->eee) a.power->eee = device.eee;
  if (!a.power->turnOffAllowed) a.power->turnOffAllowed = device.turnOffAllowed;
}

}  // namespace

std::vector<Filter> ndisFilters(System& sys) {
  std::vector<Filter> out;
  auto keys = sys.subkeys(kServiceClassKey);
  if (!keys) return out;
  for (const auto& k : *keys) {
    if (k.size() != 4) continue;
    const std::string key = joinKey(kServiceClassKey, k);
    const std::string component = stringOrEmpty(sys, key, "ComponentId");
    const std::string desc = stringOrEmpty(sys, key, "DriverDesc");
    const std::string provider = stringOrEmpty(sys, key, "ProviderName");
    const std::string lowerId = text::ToLower(component);
    if (lowerId.starts_with("ms_") || lowerId.starts_with("vms_") ||
        text::EqualFold(provider, "Microsoft")) {
      continue;
    }
    if (!sys.stringValue(joinKey(key, "Ndi"), "FilterClass")) continue;
    out.push_back({desc.empty() ? component : desc, "ndis-lwf", provider, std::nullopt});
  }
  return out;
}

std::pair<std::vector<Filter>, std::string> wfpCallouts(System& sys) {
  std::vector<Filter> out;
  const auto hex = [](std::string_view step, const WfpError& e) {
    return e.text.empty() ? fmt::format("{}: 0x{:x}", step, e.status) : e.text;
  };
  if (auto opened = sys.wfpOpen(); !opened) return {out, hex("FwpmEngineOpen0", opened.error())};
  struct Engine {
    System& s;
    ~Engine() { s.wfpClose(); }
  } engine{sys};
  const auto created = sys.wfpCreateEnum();
  if (!created) return {out, hex("FwpmCalloutCreateEnumHandle0", created.error())};
  struct Enum {
    System& s;
    WfpEnumHandle h;
    ~Enum() { s.wfpDestroyEnum(h); }
  } enumHandle{sys, *created};
  std::set<std::string> seen;
  for (;;) {
    auto page = sys.wfpEnum(*created, kWfpPage);
    if (!page) return {out, hex("FwpmCalloutEnum0", page.error())};
    for (const auto& c : *page) {
      if (!c.providerKey || !seen.insert(*c.providerKey).second) continue;
      auto name = sys.wfpProviderName(*c.providerKey);
      const std::string provider = name ? *name : std::string();
      if (provider.empty() || text::ContainsFold(provider, "microsoft")) continue;
      out.push_back({c.displayName, "wfp-callout", provider, std::nullopt});
    }
    if (page->size() < kWfpPage) break;
  }
  return {out, {}};
}

void markActive(std::vector<Filter>& filters, const std::vector<IfRow>& rows,
                const std::vector<Adapter>& adapters) {
  const Adapter* def = nullptr;
  for (const auto& a : adapters) {
    if (a.isDefaultRoute) {
      def = &a;
      break;
    }
  }
  if (def == nullptr) return;
  const std::string prefix = text::ToLower(def->description) + "-";
  std::vector<std::string> remainders;
  for (const auto& r : rows) {
    if (!r.filterInterface) continue;
    const std::string d = text::ToLower(r.description);
    if (d.starts_with(prefix)) remainders.push_back(d.substr(prefix.size()));
  }
  for (auto& f : filters) {
    if (f.kind == "vpn") {
      f.activeOnDefault = f.name == def->description;
    } else if (f.kind == "ndis-lwf" && !remainders.empty()) {
      const std::string name = text::ToLower(f.name);
      bool found = false;
      for (const auto& r : remainders) found = found || r.find(name) != std::string::npos;
      f.activeOnDefault = found;
    }
  }
}

std::string wifiModeName(std::uint32_t index) {
  static constexpr std::string_view kModes[] = {"off", "low", "medium", "max"};
  return index < std::size(kModes) ? std::string(kModes[index]) : std::string();
}

std::optional<std::uint32_t> wifiModeIndex(std::string_view mode) {
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (wifiModeName(i) == mode) return i;
  }
  return std::nullopt;
}

std::string planName(std::string_view guid) {
  std::string g = text::ToLower(guid);
  if (g.starts_with('{')) g.erase(0, 1);
  if (g.ends_with('}')) g.pop_back();
  static const std::map<std::string, std::string, std::less<>> kPlans = {
      {"a1841308-3541-4fab-bc81-f71556f20b4a", "power-saver"},
      {"381b4222-f694-41f0-9685-ff5bb260df2e", "balanced"},
      {"8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c", "high-performance"},
      {"e9a42b02-d5df-448d-aa00-03f14749eb61", "ultimate-performance"}};
  auto it = kPlans.find(g);
  return it == kPlans.end() ? "custom" : it->second;
}

std::string wifiPlanMode(System& sys, const std::string& scheme, std::optional<bool> onBattery) {
  auto index = sys.readWiFiIndex(scheme, onBattery.value_or(false));
  return index ? wifiModeName(*index) : std::string();
}

AdaptersResult listAdapters(System& sys, const logging::Logger& log) {
  AdaptersResult r;
  auto list = sys.adapterList();
  if (!list) {
    r.result = {nettest::kUnavailable, "GetAdaptersAddresses: " + list.error()};
    return r;
  }
  const std::uint32_t best = sys.bestInterface("8.8.8.8").value_or(0);

  const auto wlan = sys.wlanInfo();
  const PowerStatus power = sys.powerStatus();
  r.onBattery = power.onBattery;
  r.batterySaver = power.batterySaver;
  std::string planWifiMode;
  if (auto scheme = sys.activeScheme()) {
    r.powerPlan = planName(*scheme);
    planWifiMode = wifiPlanMode(sys, *scheme, r.onBattery);
  }
  const auto classKeys = netClassKeys(sys);
  std::vector<IfRow> rows;
  if (auto table = sys.ifTable()) {
    rows = std::move(*table);
  } else {
    log.Info("net adapters: interface table not read", {{"err", table.error()}});
  }

  for (const auto& na : *list) {
    if (!na.up || na.ifType == iftype::kLoopback) continue;
    Adapter a;
    a.name = na.friendlyName;
    a.description = na.description;
    a.mtu = na.mtu;
    a.guid = text::ToLower(na.guid);
    a.isDefaultRoute = best != 0 && best == na.index;
    if (na.txLinkSpeed != 0 && na.txLinkSpeed != ~std::uint64_t{0}) {
      a.linkMbps = static_cast<double>(na.txLinkSpeed) / 1e6;
    }
    for (const auto& ip : na.unicast) a.ipv6 = a.ipv6 || isGlobalUnicastV6(ip);
    a.kind = kindOf(na);
    for (const auto& row : rows) {
      if (row.index == na.index && !row.filterInterface) {
        a.counters = row.counters;
        break;
      }
    }
    if (a.kind == "wifi") {
      if (auto w = wlan.find(a.guid); w != wlan.end()) a.wifi = w->second;
    }
    if (a.kind == "wifi" || a.kind == "ethernet") {
      if (auto k = classKeys.find(a.guid); k != classKeys.end()) {
        std::tie(a.driver, a.power) = adapterDetails(sys, k->second);
      } else if (!na.driverName.empty()) {
        a.driver = AdapterDriver{na.driverName, na.driverVersion, {}};
      }
      if (a.kind == "wifi" && !planWifiMode.empty()) {
        if (!a.power) a.power.emplace();
        a.power->wifiMode = planWifiMode;
      }
      const DevicePower device = sys.devicePower(na);
      addDevicePower(a, device);
      if (a.power) {
        if (a.kind == "ethernet") {
          a.powerSaving = a.power->eee.value_or(false);
        } else if (!a.power->wifiMode.empty()) {
          a.powerSaving = a.power->wifiMode != "off";
        }
      }
      if (a.kind == "wifi" && !a.powerSaving) a.powerSaving = device.wifiPowerSave;
    }
    if (a.kind == "virtual" && (hasHint(a.description, hints::kVPN) || na.ifType == iftype::kPPP)) {
      r.filters.push_back({a.description, "vpn", firstWord(a.description), std::nullopt});
    }
    r.adapters.push_back(std::move(a));
  }

  auto ndis = ndisFilters(sys);
  r.filters.insert(r.filters.end(), ndis.begin(), ndis.end());
  auto [callouts, err] = wfpCallouts(sys);
  if (!err.empty()) {
    log.Info("net adapters: WFP callouts not listed", {{"err", err}});
    r.result.message = "WFP callouts couldn't be listed: " + err;
  }
  r.filters.insert(r.filters.end(), callouts.begin(), callouts.end());
  markActive(r.filters, rows, r.adapters);
  return r;
}

AdaptersResult Adapters(System& sys, const logging::Logger& log) {
  AdaptersResult r = listAdapters(sys, log);
  r.filters = withoutOwn(std::move(r.filters), log);
  return r;
}

}  // namespace kestru::adapters
