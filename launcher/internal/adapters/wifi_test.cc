#include "launcher/internal/adapters/wifi.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <cstring>

namespace kestru::adapters::wifi {
namespace {

// Builds attribute sets the way the kernel lays them out.
struct Attrs {
  std::vector<std::uint8_t> bytes;
  Attrs& raw(std::uint16_t type, const void* data, std::size_t len) {
    const auto total = static_cast<std::uint16_t>(NLA_HDRLEN + len);
    const std::size_t at = bytes.size();
    bytes.resize(at + NLA_ALIGN(total));
    std::memcpy(bytes.data() + at, &total, 2);
    std::memcpy(bytes.data() + at + 2, &type, 2);
    if (len != 0) std::memcpy(bytes.data() + at + NLA_HDRLEN, data, len);
    return *this;
  }
  template <typename T>
  Attrs& put(std::uint16_t type, T v) {
    return raw(type, &v, sizeof v);
  }
  Attrs& nest(std::uint16_t type, const Attrs& inner) {
    return raw(type | NLA_F_NESTED, inner.bytes.data(), inner.bytes.size());
  }
  Bytes view() const { return bytes; }
};

using Mac = std::array<std::uint8_t, 6>;
constexpr Mac kAp = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

Attrs station(std::int8_t signal, std::uint32_t txRate100k, std::uint16_t rxRate100k,
              std::uint16_t mcsAttr) {
  Attrs tx, rx, info, top;
  tx.put<std::uint32_t>(NL80211_RATE_INFO_BITRATE32, txRate100k);
  if (mcsAttr != 0) tx.put<std::uint8_t>(mcsAttr, 7);
  rx.put<std::uint16_t>(NL80211_RATE_INFO_BITRATE, rxRate100k);
  info.put(NL80211_STA_INFO_SIGNAL, signal)
      .nest(NL80211_STA_INFO_TX_BITRATE, tx)
      .nest(NL80211_STA_INFO_RX_BITRATE, rx);
  top.raw(NL80211_ATTR_MAC, kAp.data(), 6).nest(NL80211_ATTR_STA_INFO, info);
  return top;
}

Attrs bss(const Mac& mac, std::uint32_t mhz, std::int32_t mbm) {
  Attrs inner, top;
  inner.raw(NL80211_BSS_BSSID, mac.data(), 6)
      .put(NL80211_BSS_FREQUENCY, mhz)
      .put(NL80211_BSS_SIGNAL_MBM, mbm);
  top.nest(NL80211_ATTR_BSS, inner);
  return top;
}

Attrs iface(std::uint32_t mhz) {
  Attrs a;
  a.put<std::uint32_t>(NL80211_ATTR_IFINDEX, 3).put(NL80211_ATTR_WIPHY_FREQ, mhz);
  return a;
}

TEST(WiFi, ConnectedLinkWithItsBss) {
  const Attrs i = iface(5180), s = station(-55, 12010, 8646, NL80211_RATE_INFO_HE_MCS);
  const Attrs own = bss(kAp, 5180, -5500), b1 = bss({1}, 5180, -7000), b2 = bss({2}, 5180, -8000),
              b3 = bss({3}, 5180, -8100), far = bss({4}, 2412, -6000);
  const auto w =
      linkFrom({i.view(), s.view(), {b1.view(), own.view(), b2.view(), far.view(), b3.view()}});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->phy, "ax");
  EXPECT_EQ(w->band, "5");
  EXPECT_EQ(w->channel, 36);
  EXPECT_EQ(w->rssiDbm, -55);
  EXPECT_EQ(w->signalPct, 90);
  EXPECT_DOUBLE_EQ(w->txMbps, 1201.0);
  EXPECT_DOUBLE_EQ(w->rxMbps, 864.6);
  EXPECT_EQ(w->sameChannelNetworks, 3);
  EXPECT_FALSE(w->backgroundScan.has_value());
}

TEST(WiFi, OwnBssMissingFromTheList) {
  struct Case {
    std::uint32_t mhz;
    std::string band;
    int channel;
    std::uint16_t mcs;
    std::uint32_t txRate;
    std::string phy;
  };
  // The band comes from the interface's own frequency: 6 GHz channels
  // 1–13 share their numbers with 2.4 GHz ones.
  const Case cases[] = {
      {2437, "2.4", 6, NL80211_RATE_INFO_MCS, 1300, "n"},
      {5745, "5", 149, NL80211_RATE_INFO_VHT_MCS, 8667, "ac"},
      {6115, "6", 33, NL80211_RATE_INFO_EHT_MCS, 28820, "be"},
      {2412, "2.4", 1, 0, 110, "b"},
      {2412, "2.4", 1, 0, 540, "g"},
      {5180, "5", 36, NL80211_RATE_INFO_HE_MCS, 12010, "ax"},
      {5200, "5", 40, 0, 540, "a"},
      {5955, "6", 1, NL80211_RATE_INFO_HE_MCS, 12010, "ax"},
      {5955, "6", 1, 0, 540, "a"},
      {6015, "6", 13, NL80211_RATE_INFO_HE_MCS, 5000, "ax"},
      {0, "", 0, NL80211_RATE_INFO_MCS, 1300, "n"},  // frequency unknown
  };
  for (const auto& c : cases) {
    const Attrs i = c.mhz != 0 ? iface(c.mhz) : Attrs{}, s = station(-70, c.txRate, 10, c.mcs),
                other = bss({9}, c.mhz, -1);
    const auto w = linkFrom({i.view(), s.view(), {other.view()}});
    ASSERT_TRUE(w) << c.mhz;
    EXPECT_EQ(w->band, c.band) << c.mhz;
    EXPECT_EQ(w->channel, c.channel) << c.mhz;
    EXPECT_EQ(w->phy, c.phy) << c.mhz;
    EXPECT_EQ(w->rssiDbm, 0) << c.mhz;
    EXPECT_FALSE(w->sameChannelNetworks.has_value()) << c.mhz;
  }
}

TEST(WiFi, PowerSaveAnswer) {
  struct Case {
    const char* name;
    Attrs answer;
    std::optional<bool> on;
  };
  const Case cases[] = {
      {"enabled", Attrs{}.put<std::uint32_t>(NL80211_ATTR_PS_STATE, NL80211_PS_ENABLED), true},
      {"disabled", Attrs{}.put<std::uint32_t>(NL80211_ATTR_PS_STATE, NL80211_PS_DISABLED), false},
      {"no state", Attrs{}.put<std::uint32_t>(NL80211_ATTR_IFINDEX, 3), std::nullopt},
      {"short state", Attrs{}.put<std::uint8_t>(NL80211_ATTR_PS_STATE, 1), std::nullopt},
      {"empty", Attrs{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(powerSaveFrom(c.answer.view()), c.on) << c.name;
}

TEST(WiFi, NotConnectedOrMalformed) {
  const Attrs i = iface(2412);
  EXPECT_FALSE(linkFrom({i.view(), {}, {}}));
  Attrs noInfo;
  noInfo.raw(NL80211_ATTR_MAC, kAp.data(), 6);
  EXPECT_FALSE(linkFrom({i.view(), noInfo.view(), {}}));

  // Lengths past the end, short scalars and zero-length headers are cut off.
  const Attrs s = station(-40, 100, 100, 0);
  for (std::size_t cut = 0; cut < s.bytes.size(); ++cut) {
    std::vector<std::uint8_t> part(s.bytes.begin(), s.bytes.begin() + static_cast<long>(cut));
    (void)linkFrom({i.view(), part, {part}});
  }
  std::vector<std::uint8_t> bogus = {0xff, 0xff, 4, 0, 1, 0};
  (void)linkFrom({bogus, bogus, {bogus}});
  Attrs shortSignal, top;
  shortSignal.raw(NL80211_STA_INFO_SIGNAL, nullptr, 0);
  top.nest(NL80211_ATTR_STA_INFO, shortSignal);
  const auto w = linkFrom({{}, top.view(), {}});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->signalPct, 0);
  EXPECT_EQ(w->phy, "");
  EXPECT_EQ(w->band, "");
}

TEST(WiFi, Tables) {
  const std::pair<int, std::string_view> phys[] = {{3, ""},    {4, "a"},  {5, "b"},  {6, "g"},
                                                   {7, "n"},   {8, "ac"}, {9, "ad"}, {10, "ax"},
                                                   {11, "be"}, {12, ""},  {-1, ""}};
  for (auto [n, name] : phys) EXPECT_EQ(phyName(n), name) << n;

  const std::pair<std::uint64_t, std::string_view> bands[] = {
      {2'399'999, ""},  {2'400'000, "2.4"}, {2'499'999, "2.4"}, {2'500'000, ""},  {5'149'999, ""},
      {5'150'000, "5"}, {5'924'999, "5"},   {5'925'000, "6"},   {7'125'000, "6"}, {7'125'001, ""},
      {0, ""}};
  for (auto [khz, band] : bands) EXPECT_EQ(bandOf(khz), band) << khz;

  const std::pair<std::uint32_t, int> channels[] = {
      {2412, 1}, {2472, 13}, {2484, 14},  {5180, 36}, {5825, 165},
      {5935, 2}, {5955, 1},  {7115, 233}, {2400, 0},  {0, 0}};
  for (auto [mhz, ch] : channels) EXPECT_EQ(channelOf(mhz), ch) << mhz;

  EXPECT_EQ(signalQuality(-100), 0);
  EXPECT_EQ(signalQuality(-50), 100);
  EXPECT_EQ(signalQuality(-75), 50);
  EXPECT_EQ(signalQuality(-30), 100);
}

}  // namespace
}  // namespace kestru::adapters::wifi
