#include "tools/lqnc/stats.h"

#include <google/protobuf/util/time_util.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace kestru::lqnc {
namespace {

namespace cg = controllergrpc;

std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Uniform numbers in [0, 1) drawn for one (seed, sample, purpose).
class Draw {
 public:
  Draw(std::uint64_t seed, std::uint64_t index, std::uint64_t salt)
      : state_(Mix(seed ^ Mix(index * 0x100000001b3ULL + salt))) {}
  double Next() {
    state_ = Mix(state_);
    return static_cast<double>(state_ >> 11) * 0x1.0p-53;
  }

 private:
  std::uint64_t state_;
};

cg::NSCPConnectionMetric RouteSample(const RouteModel& m, std::uint64_t seed, std::uint64_t index,
                                     std::uint64_t salt) {
  cg::NSCPConnectionMetric sample;
  Draw draw(seed, index, salt);
  if (index < static_cast<std::uint64_t>(m.warmup_samples)) {
    sample.set_class_("no data");
    return sample;
  }
  // A slow drift over minutes keeps long windows from looking flat.
  const double base = m.rtt_ms * (1 + 0.06 * std::sin(static_cast<double>(index) / 47.0));
  const double noise = (draw.Next() + draw.Next() + draw.Next() - 1.5) * m.jitter_ms;
  const double jitter = m.jitter_ms * (0.4 + 1.2 * draw.Next());
  const double u = draw.Next();
  double rtt = std::max(1.0, base + noise);
  if (u < m.loss_rate) {
    sample.set_class_("lost");
    rtt = 0;
  } else if (u < m.loss_rate + m.spike_rate) {
    sample.set_class_("spike");
    rtt += m.spike_ms * (0.6 + 0.8 * draw.Next());
  } else if (u < m.loss_rate + m.spike_rate + m.estimate_rate) {
    sample.set_class_("estimate");
  } else {
    sample.set_class_("normal");
  }
  sample.set_rtt(static_cast<float>(std::round(rtt * 10) / 10));
  sample.set_jitter(static_cast<float>(std::round(jitter * 100) / 100));
  sample.set_dev(static_cast<float>(std::round(jitter * 80) / 100));
  return sample;
}

bool Measured(const cg::NSCPConnectionMetric& m) {
  return m.class_() != "no data" && m.class_() != "lost" && m.rtt() > 0;
}

struct Summary {
  float min = 0, mean = 0, median = 0, max = 0;
};

Summary Summarise(std::vector<float> values) {
  Summary s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  double sum = 0;
  for (float v : values) sum += v;
  s.min = values.front();
  s.max = values.back();
  s.mean = static_cast<float>(sum / static_cast<double>(values.size()));
  const std::size_t mid = values.size() / 2;
  s.median = values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
  return s;
}

}  // namespace

StatsModel::Cumulative StatsModel::CountersAt(std::uint64_t index) const {
  // Mean traffic plus a bounded wobble; the wobble is smaller than one
  // interval's worth, so counters never decrease.
  const double seconds = std::chrono::duration<double>(params_.interval).count();
  const double in_per = static_cast<double>(params_.in_bits_per_second) / 8 * seconds;
  const double out_per = static_cast<double>(params_.out_bits_per_second) / 8 * seconds;
  Draw draw(params_.seed, index, 0xc0);
  const double in = in_per * (static_cast<double>(index + 1) + 0.4 * draw.Next());
  const double out = out_per * (static_cast<double>(index + 1) + 0.4 * draw.Next());
  const double packet = std::max<std::uint32_t>(params_.packet_bytes, 1);
  return {static_cast<std::uint64_t>(in), static_cast<std::uint64_t>(out),
          static_cast<std::uint64_t>(in / packet), static_cast<std::uint64_t>(out / packet)};
}

cg::NSCPOutputMetric StatsModel::Sample(Clock::time_point start, std::uint64_t index) const {
  using google::protobuf::util::TimeUtil;
  cg::NSCPOutputMetric m;
  const Clock::time_point at = start + index * params_.interval;
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  *m.mutable_timestamp() = TimeUtil::NanosecondsToTimestamp(nanos);
  *m.mutable_direct() = RouteSample(params_.direct, params_.seed, index, 0xd1);
  *m.mutable_directraw() = m.direct();
  *m.mutable_kestru() = RouteSample(params_.kestru, params_.seed, index, 0x4e);
  const cg::NSCPConnectionMetric& k = m.kestru();

  double quality = 100 - std::max(0.0, k.rtt() - 20.0) * 0.5 - k.jitter() * 2;
  if (k.class_() == "lost") quality -= 30;
  if (k.class_() == "spike") quality -= 15;
  if (k.class_() == "no data") quality = 0;
  m.set_quality(static_cast<float>(std::clamp(std::round(quality * 10) / 10, 0.0, 100.0)));

  m.set_newconnection(index == 0);
  const Cumulative c = CountersAt(index);
  cg::NSCPNetworkCounters* counters = m.mutable_counters();
  *counters->mutable_lastrefresh() = m.timestamp();
  counters->set_inoctets(c.in_octets);
  counters->set_outoctets(c.out_octets);
  counters->set_inpackets(c.in_packets);
  counters->set_outpackets(c.out_packets);

  if (Measured(k)) {
    Draw draw(params_.seed, index, 0x77);
    for (int i = 0; i < 3; ++i) {
      m.add_kestrurtts(static_cast<float>(
          std::round((k.rtt() + (draw.Next() - 0.5) * 2 * k.jitter()) * 10) / 10));
    }
  }
  m.set_sourceip(params_.source_ip);
  m.set_targetip(params_.target_ip);
  std::string chains = "[";
  for (std::size_t i = 0; i < params_.route.size(); ++i) {
    if (i) chains += ' ';
    chains += '"' + params_.route[i] + '"';
  }
  m.set_chains(chains + "]");
  m.set_interceptrouting("proxy");
  m.set_connectionid("conn-1");
  m.set_usemultipath(params_.multipath);

  // One leg more than nodes: player to first node, between nodes, last node onwards.
  const int paths = params_.route.empty() ? 0 : (params_.multipath ? 2 : 1);
  for (int p = 0; p < paths; ++p) {
    cg::NSCPMultipathMetric* path = m.add_multipathmetric();
    const std::size_t legs = params_.route.size() + 1;
    const double total = Measured(k) ? k.rtt() * (1 + 0.08 * p) : 0;
    for (std::size_t leg = 0; leg < legs; ++leg) {
      const double share = leg == 0 ? 0.3 : 0.7 / static_cast<double>(legs - 1);
      path->add_routertts(static_cast<float>(std::round(total * share * 10) / 10));
    }
    for (std::size_t n = 0; n < params_.route.size(); ++n) {
      // The second path runs through the same nodes in the opposite order.
      path->add_routenames(params_.route[p == 0 ? n : params_.route.size() - 1 - n]);
    }
  }
  return m;
}

std::uint64_t StatsModel::SampleCount(Clock::time_point start, Clock::time_point now) const {
  if (now <= start) return 1;
  return static_cast<std::uint64_t>((now - start) / params_.interval) + 1;
}

cg::NSCPTotals StatsModel::Totals(std::uint64_t first, std::uint64_t end) const {
  cg::NSCPTotals totals;
  std::vector<float> direct_rtt, kestru_rtt, direct_jitter, kestru_jitter;
  auto& direct_counts = *totals.mutable_directclasscounts();
  auto& kestru_counts = *totals.mutable_kestruclasscounts();
  for (std::uint64_t i = first; i < end; ++i) {
    const cg::NSCPConnectionMetric d = RouteSample(params_.direct, params_.seed, i, 0xd1);
    const cg::NSCPConnectionMetric k = RouteSample(params_.kestru, params_.seed, i, 0x4e);
    ++direct_counts[d.class_()];
    ++kestru_counts[k.class_()];
    if (Measured(d)) {
      direct_rtt.push_back(d.rtt());
      direct_jitter.push_back(d.jitter());
    }
    if (Measured(k)) {
      kestru_rtt.push_back(k.rtt());
      kestru_jitter.push_back(k.jitter());
    }
  }
  const Summary dr = Summarise(std::move(direct_rtt)), kr = Summarise(std::move(kestru_rtt));
  const Summary dj = Summarise(std::move(direct_jitter)), kj = Summarise(std::move(kestru_jitter));
  totals.set_directminrtt(dr.min);
  totals.set_directmeanrtt(dr.mean);
  totals.set_directmedianrtt(dr.median);
  totals.set_directmaxrtt(dr.max);
  totals.set_kestruminrtt(kr.min);
  totals.set_kestrumeanrtt(kr.mean);
  totals.set_kestrumedianrtt(kr.median);
  totals.set_kestrumaxrtt(kr.max);
  totals.set_directminjitter(dj.min);
  totals.set_directmeanjitter(dj.mean);
  totals.set_directmedianjitter(dj.median);
  totals.set_directmaxjitter(dj.max);
  totals.set_kestruminjitter(kj.min);
  totals.set_kestrumeanjitter(kj.mean);
  totals.set_kestrumedianjitter(kj.median);
  totals.set_kestrumaxjitter(kj.max);
  if (end > first) {
    const Cumulative last = CountersAt(end - 1);
    const Cumulative before = first > 0 ? CountersAt(first - 1) : Cumulative{0, 0, 0, 0};
    totals.set_inoctets(last.in_octets - before.in_octets);
    totals.set_outoctets(last.out_octets - before.out_octets);
    totals.set_inpackets(last.in_packets - before.in_packets);
    totals.set_outpackets(last.out_packets - before.out_packets);
  }
  return totals;
}

cg::WindowedStatsResponse StatsModel::Window(Clock::time_point start, Clock::time_point now,
                                             int minutes) const {
  minutes = std::max(minutes, 1);
  const std::uint64_t count = SampleCount(start, now);
  const auto window = std::chrono::minutes(minutes);
  const std::uint64_t capacity =
      std::max<std::uint64_t>(1, static_cast<std::uint64_t>(window / params_.interval));
  const std::uint64_t first = count > capacity ? count - capacity : 0;

  cg::WindowedStatsResponse response;
  response.mutable_windowsize()->set_seconds(std::chrono::seconds(window).count());
  for (std::uint64_t i = first; i < count; ++i) *response.add_metrics() = Sample(start, i);
  *response.mutable_totals() = Totals(first, count);

  const double seconds =
      std::chrono::duration<double>(params_.interval).count() * static_cast<double>(count - first);
  const cg::NSCPTotals& t = response.totals();
  cg::NSCPNetworkRates* rates = response.mutable_meanrates();
  *rates->mutable_lastrefresh() = response.metrics(response.metrics_size() - 1).timestamp();
  rates->set_inbitspersecond(
      static_cast<std::uint64_t>(static_cast<double>(t.inoctets()) * 8 / seconds));
  rates->set_outbitspersecond(
      static_cast<std::uint64_t>(static_cast<double>(t.outoctets()) * 8 / seconds));
  rates->set_inpacketspersecond(
      static_cast<std::uint64_t>(static_cast<double>(t.inpackets()) / seconds));
  rates->set_outpacketspersecond(
      static_cast<std::uint64_t>(static_cast<double>(t.outpackets()) / seconds));
  response.set_display(params_.display);
  return response;
}

}  // namespace kestru::lqnc
