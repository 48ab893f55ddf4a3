#include "launcher/feed/model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kestru::feed {
namespace {

// Truncates toward zero; values without an integer form count as 0.
std::int64_t TruncToInt(double value) {
  if (!std::isfinite(value)) return 0;
  constexpr double kLimit = 9.2e18;  // inside the int64 range
  return static_cast<std::int64_t>(std::clamp(std::trunc(value), -kLimit, kLimit));
}

// Relative gain of `candidate` over `base` in percent, where lower is better.
std::int64_t GainPercent(double base, double candidate) {
  return TruncToInt((base - candidate) / base * 100);
}

void WriteOptionalDouble(json::Writer& w, const std::optional<double>& value) {
  if (value) {
    w.Double(*value);
  } else {
    w.Null();
  }
}

void WriteTime(json::Writer& w, const std::optional<Time>& t) {
  if (!t) {
    w.Null();
    return;
  }
  // Years RFC 3339 cannot express have no JSON form here either.
  const auto days = std::chrono::floor<std::chrono::days>(*t);
  const int year = static_cast<int>(std::chrono::year_month_day(days).year());
  if (year < 0 || year > 9999) {
    w.Null();
    return;
  }
  w.String(FormatTime(*t));
}

void WriteSession(json::Writer& w, const Session& s) {
  w.BeginObject();
  w.Key("id"), w.String(s.id);
  w.Key("game"), w.String(s.game);
  w.Key("startedAt"), WriteTime(w, s.startedAt);
  w.EndObject();
}

void WriteRoute(json::Writer& w, const Route& r) {
  w.BeginObject();
  w.Key("rtt"), w.Double(r.rtt);
  w.Key("jitter"), w.Double(r.jitter);
  w.Key("class"), w.String(r.className);
  w.Key("meanRtt"), w.Double(r.meanRtt);
  w.Key("minRtt"), w.Double(r.minRtt);
  w.Key("maxRtt"), w.Double(r.maxRtt);
  w.Key("meanJitter"), w.Double(r.meanJitter);
  w.Key("samples"), w.Int(r.samples);
  w.Key("spikes"), w.Int(r.spikes);
  w.Key("lost"), w.Int(r.lost);
  w.Key("lossPct"), w.Double(r.lossPct);
  w.Key("score"), w.Int(r.score);
  w.EndObject();
}

void WriteImprovement(json::Writer& w, const Improvement& i) {
  w.BeginObject();
  w.Key("rtt"), w.Int(i.rtt);
  w.Key("jitter"), w.Int(i.jitter);
  w.Key("spikes"), w.Int(i.spikes);
  w.Key("loss"), w.Int(i.loss);
  w.Key("score"), w.Int(i.score);
  w.EndObject();
}

void WritePath(json::Writer& w, const Path& p) {
  w.BeginObject();
  w.Key("nodes"), w.BeginArray();
  for (const auto& node : p.nodes) w.String(node);
  w.EndArray();
  w.Key("legRtts"), w.BeginArray();
  for (double rtt : p.legRtts) w.Double(rtt);
  w.EndArray();
  w.EndObject();
}

void WriteRates(json::Writer& w, const Rates& r) {
  w.BeginObject();
  w.Key("inBps"), w.Uint(r.inBps);
  w.Key("outBps"), w.Uint(r.outBps);
  w.Key("inPps"), w.Uint(r.inPps);
  w.Key("outPps"), w.Uint(r.outPps);
  w.EndObject();
}

void WriteTotals(json::Writer& w, const Totals& t) {
  w.BeginObject();
  w.Key("inBytes"), w.Uint(t.inBytes);
  w.Key("outBytes"), w.Uint(t.outBytes);
  w.EndObject();
}

template <typename T, typename WriteFn>
void WriteOptional(json::Writer& w, const std::optional<T>& value, WriteFn write) {
  if (value) {
    write(w, *value);
  } else {
    w.Null();
  }
}

// An improvement is scored only when both routes have at least this many
// samples; fewer say too little about either.
constexpr std::int64_t kMinScoredSamples = 20;

std::optional<double> HistoryRtt(const std::optional<Route>& route) {
  if (!route || route->className == kClassNoData || !(route->rtt > 0)) return std::nullopt;
  return route->rtt;
}

}  // namespace

std::int64_t ConnectionScore(double mean_rtt, double mean_jitter, double loss_pct,
                             double spike_pct) {
  const double s = 100 - 0.25 * (mean_rtt + 2 * mean_jitter) - 5 * loss_pct - 2 * spike_pct;
  if (std::isnan(s)) return 0;
  return static_cast<std::int64_t>(std::round(std::clamp(s, 0.0, 100.0)));
}

Route BuildRoute(std::string_view class_name, const ClassCounts& counts, double rtt, double jitter,
                 double min_rtt, double mean_rtt, double max_rtt, double mean_jitter) {
  Route r;
  r.rtt = rtt;
  r.jitter = jitter;
  r.className = std::string(class_name);
  r.minRtt = min_rtt;
  r.meanRtt = mean_rtt;
  r.maxRtt = max_rtt;
  r.meanJitter = mean_jitter;
  r.samples = counts.normal + counts.spike + counts.lost + counts.estimate;
  r.spikes = counts.spike;
  r.lost = counts.lost;
  // "lossPct" counts samples without data; the score's loss share does not.
  const std::int64_t all = r.samples + counts.noData;
  r.lossPct = all == 0 ? 0 : static_cast<double>(counts.lost) * 100 / static_cast<double>(all);
  const auto share = [&](std::int64_t n) {
    return r.samples == 0 ? 0.0 : static_cast<double>(n) * 100 / static_cast<double>(r.samples);
  };
  r.score = ConnectionScore(mean_rtt, mean_jitter, share(counts.lost), share(counts.spike));
  return r;
}

ImprovementResult BuildImprovement(const std::optional<Route>& proxy,
                                   const std::optional<Route>& direct) {
  if (!proxy || !direct || !(direct->meanRtt > 0)) return {};
  ImprovementResult result;
  result.scored = proxy->samples >= kMinScoredSamples && direct->samples >= kMinScoredSamples;
  Improvement& imp = result.improvement.emplace();
  const double d = std::trunc(direct->meanRtt);
  const double p = std::trunc(proxy->meanRtt);
  imp.rtt = d > 0 ? GainPercent(d, p) : 0;
  imp.jitter = direct->meanJitter > 0 ? GainPercent(direct->meanJitter, proxy->meanJitter) : 0;
  imp.spikes = direct->spikes != 0 ? GainPercent(static_cast<double>(direct->spikes),
                                                 static_cast<double>(proxy->spikes))
                                   : 0;
  imp.loss = direct->lost != 0
                 ? GainPercent(static_cast<double>(direct->lost), static_cast<double>(proxy->lost))
                 : 0;
  // For the score a higher proxy value is the better one.
  if (result.scored && direct->score > 0) {
    imp.score = TruncToInt(static_cast<double>(proxy->score - direct->score) /
                           static_cast<double>(direct->score) * 100);
  }
  return result;
}

void Normalize(Snapshot& snapshot) {
  snapshot.v = 1;
  if (snapshot.state.empty()) snapshot.state = kStateIdle;
  if (snapshot.display.empty()) snapshot.display = kDisplayNone;
}

std::optional<HistorySample> HistorySampleOf(const Snapshot& snapshot) {
  if (snapshot.state != kStateActive || !snapshot.ts) return std::nullopt;
  HistorySample h;
  h.t = UnixSeconds(*snapshot.ts);
  h.proxy = HistoryRtt(snapshot.proxy);
  h.direct = HistoryRtt(snapshot.direct);
  if (snapshot.proxy) h.proxyClass = snapshot.proxy->className;
  if (snapshot.direct) h.directClass = snapshot.direct->className;
  return h;
}

std::int64_t UnixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

std::string FormatTime(Time t) {
  const auto days = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(days);
  const std::chrono::hh_mm_ss hms(t - days);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02lld",
                        static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                        static_cast<int>(hms.minutes().count()),
                        static_cast<long long>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (const auto nanos = hms.subseconds().count(); nanos != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string_view fraction(buf, static_cast<std::size_t>(n));
    while (fraction.back() == '0') fraction.remove_suffix(1);
    out += fraction;
  }
  out += 'Z';
  return out;
}

void WriteJson(json::Writer& w, const Snapshot& s) {
  w.BeginObject();
  w.Key("v"), w.Int(s.v);
  w.Key("seq"), w.Uint(s.seq);
  w.Key("state"), w.String(s.state);
  w.Key("ts"), WriteTime(w, s.ts);
  w.Key("session"), WriteOptional(w, s.session, WriteSession);
  w.Key("display"), w.String(s.display);
  w.Key("proxy"), WriteOptional(w, s.proxy, WriteRoute);
  w.Key("direct"), WriteOptional(w, s.direct, WriteRoute);
  w.Key("improvement"), WriteOptional(w, s.improvement, WriteImprovement);
  w.Key("scored"), w.Bool(s.scored);
  w.Key("quality"), WriteOptionalDouble(w, s.quality);
  w.Key("multipath"), w.Bool(s.multipath);
  w.Key("paths"), w.BeginArray();
  for (const auto& p : s.paths) WritePath(w, p);
  w.EndArray();
  w.Key("rates"), WriteOptional(w, s.rates, WriteRates);
  w.Key("totals"), WriteOptional(w, s.totals, WriteTotals);
  w.EndObject();
}

void WriteJson(json::Writer& w, const HistorySample& h) {
  w.BeginObject();
  w.Key("t"), w.Int(h.t);
  w.Key("proxy"), WriteOptionalDouble(w, h.proxy);
  w.Key("direct"), WriteOptionalDouble(w, h.direct);
  if (!h.proxyClass.empty()) w.Key("proxyClass"), w.String(h.proxyClass);
  if (!h.directClass.empty()) w.Key("directClass"), w.String(h.directClass);
  w.EndObject();
}

void WriteJson(json::Writer& w, const History& h) {
  w.BeginObject();
  w.Key("v"), w.Int(h.v);
  w.Key("window"), w.Int(h.window);
  w.Key("samples"), w.BeginArray();
  for (const auto& s : h.samples) WriteJson(w, s);
  w.EndArray();
  w.EndObject();
}

void WriteJson(json::Writer& w, const Hello& h) {
  w.BeginObject();
  w.Key("service"), w.String(h.service);
  w.Key("protocol"), w.Int(h.protocol);
  w.Key("server"), w.String(h.server);
  w.EndObject();
}

}  // namespace kestru::feed
