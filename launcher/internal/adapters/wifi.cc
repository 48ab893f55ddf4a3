#include "launcher/internal/adapters/wifi.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "launcher/internal/fdio/fdio.h"

namespace kestru::adapters::wifi {

namespace {

// The system's PHY type numbers.
enum Phy : int {
  kOfdm = 4,
  kHrDsss = 5,
  kErp = 6,
  kHt = 7,
  kVht = 8,
  kDmg = 9,
  kHe = 10,
  kEht = 11
};

struct Attr {
  std::uint16_t type = 0;
  Bytes data;
};

// Walks one level of netlink attributes; stops at the first malformed one.
void forEachAttr(Bytes in, const std::function<void(const Attr&)>& f) {
  std::size_t off = 0;
  while (off + NLA_HDRLEN <= in.size()) {
    std::uint16_t len = 0, type = 0;
    std::memcpy(&len, in.data() + off, 2);
    std::memcpy(&type, in.data() + off + 2, 2);
    if (len < NLA_HDRLEN || off + len > in.size()) return;
    f({static_cast<std::uint16_t>(type & NLA_TYPE_MASK),
       in.subspan(off + NLA_HDRLEN, len - NLA_HDRLEN)});
    off += NLA_ALIGN(len);
  }
}

template <typename T>
std::optional<T> scalar(Bytes b) {
  if (b.size() < sizeof(T)) return std::nullopt;
  T v;
  std::memcpy(&v, b.data(), sizeof(T));
  return v;
}

struct Rate {
  double mbps = 0;
  int phy = 0;  // 0 legacy
};

Rate rateOf(Bytes info) {
  Rate r;
  std::uint32_t rate32 = 0;
  std::uint16_t rate16 = 0;
  forEachAttr(info, [&](const Attr& a) {
    switch (a.type) {
      case NL80211_RATE_INFO_BITRATE32:
        rate32 = scalar<std::uint32_t>(a.data).value_or(0);
        break;
      case NL80211_RATE_INFO_BITRATE:
        rate16 = scalar<std::uint16_t>(a.data).value_or(0);
        break;
      case NL80211_RATE_INFO_MCS:
        r.phy = std::max(r.phy, +kHt);
        break;
      case NL80211_RATE_INFO_VHT_MCS:
        r.phy = std::max(r.phy, +kVht);
        break;
      case NL80211_RATE_INFO_HE_MCS:
        r.phy = std::max(r.phy, +kHe);
        break;
      case NL80211_RATE_INFO_EHT_MCS:
        r.phy = std::max(r.phy, +kEht);
        break;
      default:
        break;
    }
  });
  // Both are in units of 100 kbit/s; the 32-bit one is the only one that
  // fits rates above 6.5 Gbit/s.
  r.mbps = static_cast<double>(rate32 != 0 ? rate32 : rate16) / 10.0;
  return r;
}

struct Bss {
  std::array<std::uint8_t, 6> bssid{};
  bool hasBssid = false;
  std::uint32_t mhz = 0;
  std::optional<int> signalMbm;
  bool associated = false;
};

Bss bssOf(Bytes message) {
  Bss out;
  forEachAttr(message, [&](const Attr& top) {
    if (top.type != NL80211_ATTR_BSS) return;
    forEachAttr(top.data, [&](const Attr& a) {
      switch (a.type) {
        case NL80211_BSS_BSSID:
          if (a.data.size() >= 6) {
            std::copy_n(a.data.begin(), 6, out.bssid.begin());
            out.hasBssid = true;
          }
          break;
        case NL80211_BSS_FREQUENCY:
          out.mhz = scalar<std::uint32_t>(a.data).value_or(0);
          break;
        case NL80211_BSS_SIGNAL_MBM:
          if (auto v = scalar<std::int32_t>(a.data)) out.signalMbm = *v;
          break;
        case NL80211_BSS_STATUS:
          out.associated =
              scalar<std::uint32_t>(a.data).value_or(~0u) == NL80211_BSS_STATUS_ASSOCIATED;
          break;
        default:
          break;
      }
    });
  });
  return out;
}

}  // namespace

std::string phyName(int phyType) {
  switch (phyType) {
    case kOfdm:
      return "a";
    case kHrDsss:
      return "b";
    case kErp:
      return "g";
    case kHt:
      return "n";
    case kVht:
      return "ac";
    case kDmg:
      return "ad";  // 60 GHz links report no rate flag of their own
    case kHe:
      return "ax";
    case kEht:
      return "be";
    default:
      return {};
  }
}

std::string bandOf(std::uint64_t kHz) {
  if (kHz >= 2'400'000 && kHz <= 2'499'999) return "2.4";
  if (kHz >= 5'150'000 && kHz <= 5'924'999) return "5";
  if (kHz >= 5'925'000 && kHz <= 7'125'000) return "6";
  return {};
}

int channelOf(std::uint32_t mhz) {
  if (mhz == 2484) return 14;
  if (mhz >= 2412 && mhz <= 2472) return static_cast<int>((mhz - 2407) / 5);
  if (mhz == 5935) return 2;
  if (mhz >= 5955 && mhz <= 7115) return static_cast<int>((mhz - 5950) / 5);
  if (mhz >= 5160 && mhz <= 5885) return static_cast<int>((mhz - 5000) / 5);
  return 0;
}

int signalQuality(int dBm) { return std::clamp(2 * (dBm + 100), 0, 100); }

std::optional<AdapterWiFi> linkFrom(const Answers& in) {
  if (in.station.empty()) return std::nullopt;
  AdapterWiFi w;
  std::uint32_t ifaceMhz = 0;
  forEachAttr(in.iface, [&](const Attr& a) {
    if (a.type == NL80211_ATTR_WIPHY_FREQ) ifaceMhz = scalar<std::uint32_t>(a.data).value_or(0);
  });
  std::array<std::uint8_t, 6> bssid{};
  bool haveStation = false, haveBssid = false;
  int phy = 0;
  double legacyTx = 0;
  forEachAttr(in.station, [&](const Attr& top) {
    if (top.type == NL80211_ATTR_MAC && top.data.size() >= 6) {
      std::copy_n(top.data.begin(), 6, bssid.begin());
      haveBssid = true;
    }
    if (top.type != NL80211_ATTR_STA_INFO) return;
    haveStation = true;
    forEachAttr(top.data, [&](const Attr& a) {
      switch (a.type) {
        case NL80211_STA_INFO_SIGNAL:
          if (auto v = scalar<std::int8_t>(a.data)) w.signalPct = signalQuality(*v);
          break;
        case NL80211_STA_INFO_TX_BITRATE: {
          const Rate r = rateOf(a.data);
          w.txMbps = r.mbps;
          legacyTx = r.mbps;
          phy = std::max(phy, r.phy);
          break;
        }
        case NL80211_STA_INFO_RX_BITRATE: {
          const Rate r = rateOf(a.data);
          w.rxMbps = r.mbps;
          phy = std::max(phy, r.phy);
          break;
        }
        default:
          break;
      }
    });
  });
  if (!haveStation) return std::nullopt;

  std::vector<Bss> list;
  list.reserve(in.bss.size());
  for (auto b : in.bss) list.push_back(bssOf(b));
  const Bss* own = nullptr;
  for (const auto& b : list) {
    if (haveBssid && b.hasBssid && b.bssid == bssid) {
      own = &b;
      break;
    }
  }
  std::uint32_t mhz = ifaceMhz;
  if (own != nullptr) {
    if (own->mhz != 0) mhz = own->mhz;
    w.band = bandOf(std::uint64_t{own->mhz} * 1000);
    if (own->signalMbm) w.rssiDbm = *own->signalMbm / 100;
    int same = 0;
    for (const auto& b : list) same += &b != own && b.mhz == own->mhz ? 1 : 0;
    w.sameChannelNetworks = same;
  }
  w.channel = channelOf(mhz);
  // Without its own BSS entry the band still follows the frequency the
  // interface is tuned to: channel numbers 1–13 exist on 6 GHz too.
  if (w.band.empty()) w.band = bandOf(std::uint64_t{mhz} * 1000);
  if (phy == 0) {
    // Legacy rates: OFDM above 2.4 GHz; on 2.4 GHz only DSSS rates stop at 11.
    const bool twoFour = w.band == "2.4";
    phy = !twoFour && mhz != 0 ? +kOfdm : (legacyTx > 0 && legacyTx <= 11 ? +kHrDsss : +kErp);
    if (mhz == 0 && legacyTx == 0) phy = 0;
  }
  w.phy = phyName(phy);
  return w;
}

namespace {

// A generic netlink socket: one request, all answers read to the end.
class Genl {
 public:
  Genl() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC)) {}
  bool ok() const { return static_cast<bool>(fd_); }

  // Sends a command with attributes and collects the answers' attribute
  // bytes; false on any error.
  bool call(std::uint16_t family, std::uint8_t cmd, bool dump,
            const std::vector<std::uint8_t>& attrs, std::vector<std::vector<std::uint8_t>>& out) {
    std::vector<std::uint8_t> msg(NLMSG_HDRLEN + GENL_HDRLEN + attrs.size());
    auto* nh = reinterpret_cast<nlmsghdr*>(msg.data());
    nh->nlmsg_len = static_cast<std::uint32_t>(msg.size());
    nh->nlmsg_type = family;
    nh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (dump ? NLM_F_DUMP : 0);
    nh->nlmsg_seq = ++seq_;
    auto* gh = reinterpret_cast<genlmsghdr*>(msg.data() + NLMSG_HDRLEN);
    gh->cmd = cmd;
    gh->version = 1;
    std::copy(attrs.begin(), attrs.end(), msg.begin() + NLMSG_HDRLEN + GENL_HDRLEN);
    if (::send(fd_.get(), msg.data(), msg.size(), 0) < 0) return false;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      if (n <= 0) return false;
      std::size_t off = 0;
      while (off + NLMSG_HDRLEN <= static_cast<std::size_t>(n)) {
        nlmsghdr h;
        std::memcpy(&h, buf.data() + off, sizeof h);
        if (h.nlmsg_len < NLMSG_HDRLEN || off + h.nlmsg_len > static_cast<std::size_t>(n))
          return false;
        if (h.nlmsg_type == NLMSG_DONE) return true;
        if (h.nlmsg_type == NLMSG_ERROR) {
          nlmsgerr e;
          if (h.nlmsg_len < NLMSG_HDRLEN + sizeof e) return false;
          std::memcpy(&e, buf.data() + off + NLMSG_HDRLEN, sizeof e);
          if (e.error != 0) return false;
          if (!dump) return true;
        } else if (h.nlmsg_len >= NLMSG_HDRLEN + GENL_HDRLEN) {
          const std::uint8_t* p = buf.data() + off + NLMSG_HDRLEN + GENL_HDRLEN;
          const std::uint8_t* end = buf.data() + off + h.nlmsg_len;
          out.emplace_back(p, end);
        }
        off += NLMSG_ALIGN(h.nlmsg_len);
      }
    }
  }

 private:
  fdio::UniqueFd fd_;
  std::uint32_t seq_ = 0;
};

void putAttr(std::vector<std::uint8_t>& out, std::uint16_t type, const void* data,
             std::uint16_t len) {
  const std::uint16_t total = NLA_HDRLEN + len;
  const std::size_t at = out.size();
  out.resize(at + NLA_ALIGN(total));
  std::memcpy(out.data() + at, &total, 2);
  std::memcpy(out.data() + at + 2, &type, 2);
  std::memcpy(out.data() + at + NLA_HDRLEN, data, len);
}

std::optional<std::uint16_t> familyId(Genl& g) {
  std::vector<std::uint8_t> attrs;
  static constexpr char kName[] = "nl80211";
  putAttr(attrs, CTRL_ATTR_FAMILY_NAME, kName, sizeof kName);
  std::vector<std::vector<std::uint8_t>> answers;
  if (!g.call(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, false, attrs, answers)) return std::nullopt;
  std::optional<std::uint16_t> id;
  for (const auto& a : answers) {
    forEachAttr(a, [&](const Attr& at) {
      if (at.type == CTRL_ATTR_FAMILY_ID) id = scalar<std::uint16_t>(at.data);
    });
  }
  return id;
}

}  // namespace

std::map<std::uint32_t, AdapterWiFi> query() {
  std::map<std::uint32_t, AdapterWiFi> out;
  Genl g;
  if (!g.ok()) return out;
  const auto family = familyId(g);
  if (!family) return out;
  std::vector<std::vector<std::uint8_t>> ifaces;
  if (!g.call(*family, NL80211_CMD_GET_INTERFACE, true, {}, ifaces)) return out;
  for (const auto& iface : ifaces) {
    std::optional<std::uint32_t> index;
    forEachAttr(iface, [&](const Attr& a) {
      if (a.type == NL80211_ATTR_IFINDEX) index = scalar<std::uint32_t>(a.data);
    });
    if (!index) continue;
    std::vector<std::uint8_t> byIndex;
    putAttr(byIndex, NL80211_ATTR_IFINDEX, &*index, sizeof *index);
    std::vector<std::vector<std::uint8_t>> stations, bss;
    if (!g.call(*family, NL80211_CMD_GET_STATION, true, byIndex, stations) || stations.empty()) {
      continue;
    }
    (void)g.call(*family, NL80211_CMD_GET_SCAN, true, byIndex, bss);
    Answers answers{iface, stations.front(), {}};
    for (const auto& b : bss) answers.bss.emplace_back(b);
    if (auto link = linkFrom(answers)) out.emplace(*index, *link);
  }
  return out;
}

std::optional<bool> powerSaveFrom(Bytes answer) {
  std::optional<bool> on;
  forEachAttr(answer, [&](const Attr& a) {
    if (a.type != NL80211_ATTR_PS_STATE) return;
    if (auto v = scalar<std::uint32_t>(a.data)) on = *v == NL80211_PS_ENABLED;
  });
  return on;
}

std::optional<bool> powerSave(std::uint32_t ifindex) {
  Genl g;
  if (!g.ok()) return std::nullopt;
  const auto family = familyId(g);
  if (!family) return std::nullopt;
  std::vector<std::uint8_t> byIndex;
  putAttr(byIndex, NL80211_ATTR_IFINDEX, &ifindex, sizeof ifindex);
  std::vector<std::vector<std::uint8_t>> answers;
  if (!g.call(*family, NL80211_CMD_GET_POWER_SAVE, false, byIndex, answers) || answers.empty()) {
    return std::nullopt;
  }
  return powerSaveFrom(answers.front());
}

}  // namespace kestru::adapters::wifi
