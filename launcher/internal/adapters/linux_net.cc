#include "launcher/internal/adapters/linux_net.h"

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "launcher/internal/fdio/fdio.h"
#include "launcher/internal/fdio/interfaces.h"

namespace kestru::adapters::linuxnet {

namespace fs = std::filesystem;

namespace {

// One rtnetlink request; every answer message is handed to `each`.
std::expected<void, std::string> rtnl(std::uint16_t type, std::uint16_t flags, const void* body,
                                      std::size_t bodyLen,
                                      const std::function<void(const nlmsghdr&)>& each) {
  fdio::UniqueFd s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!s) return std::unexpected(fdio::ErrnoText("netlink socket", errno));
  std::vector<std::uint8_t> req(NLMSG_LENGTH(bodyLen));
  auto* nh = reinterpret_cast<nlmsghdr*>(req.data());
  nh->nlmsg_len = static_cast<std::uint32_t>(req.size());
  nh->nlmsg_type = type;
  nh->nlmsg_flags = NLM_F_REQUEST | flags;
  nh->nlmsg_seq = 1;
  std::memcpy(req.data() + NLMSG_HDRLEN, body, bodyLen);
  if (::send(s.get(), req.data(), req.size(), 0) < 0)
    return std::unexpected(fdio::ErrnoText("netlink send", errno));
  const bool dump = (flags & NLM_F_DUMP) != 0;
  alignas(nlmsghdr) static thread_local std::uint8_t buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n < 0) return std::unexpected(fdio::ErrnoText("netlink receive", errno));
    if (n == 0) return std::unexpected(std::string("netlink: connection closed"));
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == 0) return {};
        errno = -e->error;
        return std::unexpected(fdio::ErrnoText("netlink", errno));
      }
      each(*h);
      if (!dump) return {};
    }
  }
}

template <typename F>
void forEachRta(const rtattr* rta, int len, F&& f) {
  for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) f(*rta);
}

std::string rtaString(const rtattr& a) {
  const char* p = static_cast<const char*>(RTA_DATA(&a));
  return std::string(p, strnlen(p, RTA_PAYLOAD(&a)));
}

std::string readFirstLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// The sysfs entry of this device when sysfs shows the caller's namespace
// (sysfs belongs to the namespace that mounted it).
std::optional<fs::path> sysfsOf(const std::string& name, std::uint32_t index) {
  const fs::path dir = fs::path("/sys/class/net") / name;
  if (readFirstLine(dir / "ifindex") != std::to_string(index)) return std::nullopt;
  return dir;
}

std::string devType(const fs::path& dir) {
  std::ifstream in(dir / "uevent");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("DEVTYPE=")) return line.substr(8);
  }
  return {};
}

struct Ethtool {
  std::uint64_t speedBps = 0;
  std::string driver, version;
};

Ethtool ethtool(int sock, const std::string& name) {
  Ethtool out;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifr.ifr_data = reinterpret_cast<char*>(&info);
  if (::ioctl(sock, SIOCETHTOOL, &ifr) == 0) {
    out.driver.assign(info.driver, strnlen(info.driver, sizeof info.driver));
    out.version.assign(info.version, strnlen(info.version, sizeof info.version));
  }
  ethtool_cmd cmd{};
  cmd.cmd = ETHTOOL_GSET;
  ifr.ifr_data = reinterpret_cast<char*>(&cmd);
  if (::ioctl(sock, SIOCETHTOOL, &ifr) == 0) {
    const std::uint32_t mbps = ethtool_cmd_speed(&cmd);
    if (mbps != 0 && mbps != static_cast<std::uint32_t>(SPEED_UNKNOWN)) {
      out.speedBps = std::uint64_t{mbps} * 1'000'000;
    }
  }
  return out;
}

struct Link {
  NetAdapter adapter;
  std::string kind;  // the software link kind, empty for hardware
  std::uint16_t arphrd = 0;
  AdapterCounters counters;
};

std::expected<std::vector<Link>, std::string> dumpLinks() {
  std::vector<Link> out;
  ifinfomsg req{};
  req.ifi_family = AF_UNSPEC;
  auto done = rtnl(RTM_GETLINK, NLM_F_DUMP, &req, sizeof req, [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWLINK || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(&h));
    Link l;
    l.adapter.index = static_cast<std::uint32_t>(ifi->ifi_index);
    l.arphrd = ifi->ifi_type;
    l.adapter.up = (ifi->ifi_flags & IFF_UP) && (ifi->ifi_flags & IFF_RUNNING);
    std::string alias;
    forEachRta(IFLA_RTA(ifi), static_cast<int>(IFLA_PAYLOAD(&h)), [&](const rtattr& a) {
      switch (a.rta_type) {
        case IFLA_IFNAME:
          l.adapter.friendlyName = rtaString(a);
          break;
        case IFLA_IFALIAS:
          alias = rtaString(a);
          break;
        case IFLA_MTU:
          if (RTA_PAYLOAD(&a) >= 4) std::memcpy(&l.adapter.mtu, RTA_DATA(&a), 4);
          break;
        case IFLA_STATS64:
          if (RTA_PAYLOAD(&a) >= sizeof(rtnl_link_stats64)) {
            rtnl_link_stats64 st;
            std::memcpy(&st, RTA_DATA(&a), sizeof st);
            l.counters = {st.rx_packets, st.tx_packets, st.rx_errors,
                          st.tx_errors,  st.rx_dropped, st.tx_dropped};
          }
          break;
        case IFLA_LINKINFO:
          forEachRta(static_cast<const rtattr*>(RTA_DATA(&a)), static_cast<int>(RTA_PAYLOAD(&a)),
                     [&](const rtattr& i) {
                       if (i.rta_type == IFLA_INFO_KIND) l.kind = rtaString(i);
                     });
          break;
        default:
          break;
      }
    });
    l.adapter.description = alias;
    out.push_back(std::move(l));
  });
  if (!done) return std::unexpected(done.error());
  std::sort(out.begin(), out.end(),
            [](const Link& a, const Link& b) { return a.adapter.index < b.adapter.index; });
  return out;
}

std::uint32_t interfaceType(const Link& l, const std::optional<fs::path>& sys) {
  switch (l.arphrd) {
    case ARPHRD_LOOPBACK:
      return iftype::kLoopback;
    case ARPHRD_PPP:
      return iftype::kPPP;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
      return iftype::kTunnel;
    case ARPHRD_NONE:
      return iftype::kPropVirtual;  // tun, wireguard
    case ARPHRD_ETHER:
    case ARPHRD_RAWIP:
      break;
    default:
      return iftype::kOther;
  }
  if (sys) {
    const std::string dt = devType(*sys);
    if (dt == "wlan" || fs::exists(*sys / "wireless")) return iftype::kWiFi;
    if (dt == "wwan") return iftype::kMobileGsm;
  }
  if (!l.kind.empty()) return iftype::kPropVirtual;
  return l.arphrd == ARPHRD_ETHER ? iftype::kEthernet : iftype::kOther;
}

// Linux links carry no description; the alias stands for one when set.
std::string describe(const Link& l, const std::string& driver) {
  if (!l.adapter.description.empty()) return l.adapter.description;
  static const std::map<std::string, std::string, std::less<>> kKinds = {
      {"veth", "Virtual Ethernet pair"},
      {"bridge", "Virtual bridge"},
      {"tun", "TUN virtual adapter"},
      {"wireguard", "WireGuard Tunnel"},
      {"vlan", "Virtual LAN"},
      {"bond", "Virtual bonded adapter"},
      {"macvlan", "Virtual MAC adapter"},
      {"vxlan", "Virtual extensible LAN tunnel"},
      {"ipip", "IP-in-IP tunnel"},
      {"gre", "GRE tunnel"}};
  if (auto it = kKinds.find(l.kind); it != kKinds.end()) return it->second;
  if (l.arphrd == ARPHRD_LOOPBACK) return "Loopback interface";
  if (!l.kind.empty()) return "Virtual " + l.kind + " adapter";
  if (!driver.empty()) return driver + " network adapter";
  return "Network adapter";
}

void addAddresses(std::vector<NetAdapter>& list) {
  auto interfaces = fdio::ListInterfaces();
  if (!interfaces) return;
  std::map<std::string, NetAdapter*, std::less<>> byName;
  for (auto& a : list) byName[a.friendlyName] = &a;
  for (const auto& entry : *interfaces) {
    auto it = byName.find(entry.name);
    if (it == byName.end()) continue;
    for (const auto& address : entry.addresses) {
      const auto& b = address.bytes;
      it->second->unicast.push_back(address.v6 ? nettest::IpAddress::V6(b)
                                               : nettest::IpAddress::V4({b[0], b[1], b[2], b[3]}));
    }
  }
}

}  // namespace

std::expected<std::vector<NetAdapter>, std::string> links() {
  auto dumped = dumpLinks();
  if (!dumped) return std::unexpected(dumped.error());
  fdio::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::vector<NetAdapter> out;
  out.reserve(dumped->size());
  for (auto& l : *dumped) {
    const Ethtool et = sock ? ethtool(sock.get(), l.adapter.friendlyName) : Ethtool{};
    const auto sys = sysfsOf(l.adapter.friendlyName, l.adapter.index);
    NetAdapter a = l.adapter;
    a.ifType = interfaceType(l, sys);
    a.description = describe(l, et.driver);
    a.txLinkSpeed = et.speedBps;
    a.driverName = et.driver;
    a.driverVersion = et.version;
    out.push_back(std::move(a));
  }
  addAddresses(out);
  return out;
}

std::optional<bool> turnOffAllowedFrom(std::string_view control) {
  while (!control.empty() && std::isspace(static_cast<unsigned char>(control.back()))) {
    control.remove_suffix(1);
  }
  if (control == "auto") return true;
  if (control == "on") return false;
  return std::nullopt;
}

DevicePower devicePower(const std::string& name, std::uint32_t index) {
  DevicePower out;
  if (fdio::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); sock) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ethtool_eee eee{};
    eee.cmd = ETHTOOL_GEEE;
    ifr.ifr_data = reinterpret_cast<char*>(&eee);
    // Devices without the feature refuse the query (EOPNOTSUPP).
    if (::ioctl(sock.get(), SIOCETHTOOL, &ifr) == 0 && eee.supported != 0) {
      out.eee = eee.eee_enabled != 0;
    }
  }
  if (const auto dir = sysfsOf(name, index)) {
    const fs::path control = *dir / "device" / "power" / "control";
    std::error_code ec;
    if (fs::exists(control, ec)) out.turnOffAllowed = turnOffAllowedFrom(readFirstLine(control));
  }
  return out;
}

std::expected<std::vector<IfRow>, std::string> ifTable() {
  auto dumped = dumpLinks();
  if (!dumped) return std::unexpected(dumped.error());
  std::vector<IfRow> rows;
  rows.reserve(dumped->size());
  for (const auto& l : *dumped) {
    rows.push_back({l.adapter.index, l.adapter.friendlyName, false, l.counters});
  }
  return rows;
}

std::optional<std::uint32_t> bestInterface(std::string_view ipv4) {
  in_addr dst{};
  if (::inet_pton(AF_INET, std::string(ipv4).c_str(), &dst) != 1) return std::nullopt;
  struct {
    rtmsg rt;
    rtattr attr;
    in_addr addr;
  } req{};
  req.rt.rtm_family = AF_INET;
  req.rt.rtm_dst_len = 32;
  req.attr.rta_type = RTA_DST;
  req.attr.rta_len = RTA_LENGTH(sizeof(in_addr));
  req.addr = dst;
  std::optional<std::uint32_t> oif;
  auto done = rtnl(RTM_GETROUTE, 0, &req, sizeof req, [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWROUTE) return;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&h));
    forEachRta(RTM_RTA(rt), static_cast<int>(RTM_PAYLOAD(&h)), [&](const rtattr& a) {
      if (a.rta_type == RTA_OIF && RTA_PAYLOAD(&a) >= 4) {
        std::uint32_t v;
        std::memcpy(&v, RTA_DATA(&a), 4);
        oif = v;
      }
    });
  });
  if (!done) return std::nullopt;
  return oif;
}

std::optional<bool> onBattery(const std::string& powerSupplyDir) {
  std::error_code ec;
  std::optional<bool> mainsOnline;
  std::optional<bool> discharging;
  for (const auto& e : fs::directory_iterator(powerSupplyDir, ec)) {
    const std::string type = readFirstLine(e.path() / "type");
    if (type == "Mains") {
      const std::string online = readFirstLine(e.path() / "online");
      if (online == "1") mainsOnline = true;
      if (online == "0" && !mainsOnline) mainsOnline = false;
    } else if (type == "Battery") {
      const std::string status = readFirstLine(e.path() / "status");
      if (status == "Discharging") discharging = true;
      if (!status.empty() && status != "Discharging" && !discharging) discharging = false;
    }
  }
  if (mainsOnline) return !*mainsOnline;
  return discharging;
}

}  // namespace kestru::adapters::linuxnet
