#include "launcher/feed/controller/convert.h"

#include <algorithm>
#include <limits>
#include <string_view>

namespace kestru::feed::controller {
namespace {

namespace cg = ::controllergrpc;

std::int64_t CountOf(const google::protobuf::Map<std::string, std::int32_t>& counts,
                     const std::string& key) {
  const auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

ClassCounts CountsOf(const google::protobuf::Map<std::string, std::int32_t>& counts) {
  static const std::string kNormal = "normal", kSpike = "spike", kLost = "lost",
                           kNoData(kClassNoData), kEstimate = "estimate";
  return ClassCounts{.normal = CountOf(counts, kNormal),
                     .spike = CountOf(counts, kSpike),
                     .lost = CountOf(counts, kLost),
                     .noData = CountOf(counts, kNoData),
                     .estimate = CountOf(counts, kEstimate)};
}

// The aggregates of one route over the window.
struct RouteTotals {
  double minRtt = 0;
  double meanRtt = 0;
  double maxRtt = 0;
  double meanJitter = 0;
  ClassCounts counts;
};

RouteTotals ProxyTotals(const cg::NSCPTotals& t) {
  return {t.kestruminrtt(), t.kestrumeanrtt(), t.kestrumaxrtt(), t.kestrumeanjitter(),
          CountsOf(t.kestruclasscounts())};
}

RouteTotals DirectTotals(const cg::NSCPTotals& t) {
  return {t.directminrtt(), t.directmeanrtt(), t.directmaxrtt(), t.directmeanjitter(),
          CountsOf(t.directclasscounts())};
}

Route RouteOf(const cg::NSCPConnectionMetric* sample, const RouteTotals& totals) {
  if (sample == nullptr) {
    return BuildRoute(kClassNoData, totals.counts, 0, 0, totals.minRtt, totals.meanRtt,
                      totals.maxRtt, totals.meanJitter);
  }
  return BuildRoute(sample->class_(), totals.counts, sample->rtt(), sample->jitter(), totals.minRtt,
                    totals.meanRtt, totals.maxRtt, totals.meanJitter);
}

std::string DisplayOf(std::string_view display) {
  if (display == "none") return std::string(kDisplayNone);
  if (display == "direct") return std::string(kDisplayDirect);
  if (display == "kestru") return std::string(kDisplayProxy);
  return std::string(kDisplayBoth);
}

std::optional<double> HistoryRtt(const cg::NSCPConnectionMetric* sample) {
  if (sample == nullptr || sample->class_() == kClassNoData || !(sample->rtt() > 0)) {
    return std::nullopt;
  }
  return sample->rtt();
}

// Every non-empty run of characters between two double quotes, as the
// pattern "([^"]+)" would find them from left to right.
std::vector<std::string> QuotedNames(std::string_view chains) {
  std::vector<std::string> names;
  auto open = chains.find('"');
  while (open != std::string_view::npos) {
    const auto close = chains.find('"', open + 1);
    if (close == std::string_view::npos) break;
    if (close == open + 1) {
      // An empty pair: its closing quote may open the next name.
      open = close;
      continue;
    }
    names.emplace_back(chains.substr(open + 1, close - open - 1));
    open = chains.find('"', close + 1);
  }
  return names;
}

}  // namespace

Time TimeOf(const google::protobuf::Timestamp& ts) {
  // Nanoseconds since 1970 in 64 bits reach the years 1678 to 2262.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  const std::int64_t seconds = std::clamp<std::int64_t>(ts.seconds(), -kLimit, kLimit);
  return Time(std::chrono::seconds(seconds) + std::chrono::nanoseconds(ts.nanos()));
}

feed::Snapshot Snapshot(const cg::WindowedStatsResponse* window) {
  feed::Snapshot s;
  if (window == nullptr || window->metrics().empty()) {
    s.state = kStateConnecting;
    s.display = kDisplayNone;
    return s;
  }
  const cg::NSCPOutputMetric& m = *window->metrics().rbegin();
  const cg::NSCPTotals* totals = window->has_totals() ? &window->totals() : nullptr;
  s.state = kStateActive;
  s.display = DisplayOf(window->display());
  if (m.has_timestamp()) s.ts = TimeOf(m.timestamp());

  s.proxy = RouteOf(m.has_kestru() ? &m.kestru() : nullptr,
                    totals != nullptr ? ProxyTotals(*totals) : RouteTotals{});
  if (totals != nullptr && totals->directmeanrtt() > 0) {
    s.direct = RouteOf(m.has_direct() ? &m.direct() : nullptr, DirectTotals(*totals));
  }
  auto [improvement, scored] = BuildImprovement(s.proxy, s.direct);
  s.improvement = improvement;
  s.scored = scored;

  s.quality = m.quality();
  s.multipath = m.usemultipath();
  s.paths = Paths(&m);
  if (window->has_meanrates()) {
    const auto& r = window->meanrates();
    s.rates = Rates{r.inbitspersecond(), r.outbitspersecond(), r.inpacketspersecond(),
                    r.outpacketspersecond()};
  }
  return s;
}

std::vector<feed::HistorySample> History(const cg::WindowedStatsResponse* window) {
  std::vector<feed::HistorySample> samples;
  if (window == nullptr) return samples;
  samples.reserve(static_cast<std::size_t>(window->metrics_size()));
  for (const auto& m : window->metrics()) {
    if (!m.has_timestamp()) continue;
    feed::HistorySample h;
    h.t = UnixSeconds(TimeOf(m.timestamp()));
    h.proxy = HistoryRtt(m.has_kestru() ? &m.kestru() : nullptr);
    h.direct = HistoryRtt(m.has_direct() ? &m.direct() : nullptr);
    h.proxyClass = m.has_kestru() ? m.kestru().class_() : std::string(kClassNoData);
    h.directClass = m.has_direct() ? m.direct().class_() : std::string(kClassNoData);
    samples.push_back(std::move(h));
  }
  return samples;
}

std::vector<feed::Path> Paths(const cg::NSCPOutputMetric* sample) {
  std::vector<feed::Path> paths;
  if (sample == nullptr) return paths;
  for (const auto& route : sample->multipathmetric()) {
    if (route.routenames().empty()) continue;
    feed::Path& p = paths.emplace_back();
    p.nodes.assign(route.routenames().begin(), route.routenames().end());
    // One time per leg: from the player to the first node, between nodes,
    // and onwards from the last one.
    if (route.routertts_size() == route.routenames_size() + 1) {
      p.legRtts.assign(route.routertts().begin(), route.routertts().end());
    }
  }
  if (!paths.empty()) return paths;
  if (auto nodes = QuotedNames(sample->chains()); !nodes.empty()) {
    paths.push_back(feed::Path{std::move(nodes), {}});
  }
  return paths;
}

}  // namespace kestru::feed::controller
