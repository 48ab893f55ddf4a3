#pragma once

// The records of the overlay feed, their JSON form, and the figures derived
// from one route's statistics (score, improvement, history points).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/internal/json/writer.h"

namespace kestru::feed {

// Wall-clock time with the nanosecond precision of the controller's stamps.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// Snapshot states and display choices are plain texts.
using State = std::string;
inline constexpr std::string_view kStateIdle = "idle";
inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateActive = "active";

inline constexpr std::string_view kDisplayNone = "none";
inline constexpr std::string_view kDisplayDirect = "direct";
inline constexpr std::string_view kDisplayProxy = "proxy";
inline constexpr std::string_view kDisplayBoth = "both";

// The class of a sample without a usable measurement.
inline constexpr std::string_view kClassNoData = "no data";

struct Session {
  std::string id;
  std::string game;
  std::optional<Time> startedAt;

  friend bool operator==(const Session&, const Session&) = default;
};

struct Route {
  double rtt = 0;
  double jitter = 0;
  std::string className;
  double meanRtt = 0;
  double minRtt = 0;
  double maxRtt = 0;
  double meanJitter = 0;
  std::int64_t samples = 0;
  std::int64_t spikes = 0;
  std::int64_t lost = 0;
  double lossPct = 0;
  std::int64_t score = 0;

  friend bool operator==(const Route&, const Route&) = default;
};

// Percentages of proxy against direct, truncated toward zero.
struct Improvement {
  std::int64_t rtt = 0;
  std::int64_t jitter = 0;
  std::int64_t spikes = 0;
  std::int64_t loss = 0;
  std::int64_t score = 0;

  friend bool operator==(const Improvement&, const Improvement&) = default;
};

struct Path {
  std::vector<std::string> nodes;
  std::vector<double> legRtts;

  friend bool operator==(const Path&, const Path&) = default;
};

struct Rates {
  std::uint64_t inBps = 0;
  std::uint64_t outBps = 0;
  std::uint64_t inPps = 0;
  std::uint64_t outPps = 0;

  friend bool operator==(const Rates&, const Rates&) = default;
};

struct Totals {
  std::uint64_t inBytes = 0;
  std::uint64_t outBytes = 0;

  friend bool operator==(const Totals&, const Totals&) = default;
};

struct Snapshot {
  std::int64_t v = 1;
  std::uint64_t seq = 0;
  State state;
  std::optional<Time> ts;
  std::optional<Session> session;
  std::string display;
  std::optional<Route> proxy;
  std::optional<Route> direct;
  std::optional<Improvement> improvement;
  bool scored = false;
  std::optional<double> quality;
  bool multipath = false;
  std::vector<Path> paths;
  std::optional<Rates> rates;
  std::optional<Totals> totals;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct HistorySample {
  std::int64_t t = 0;  // Unix seconds
  std::optional<double> proxy;
  std::optional<double> direct;
  std::string proxyClass;  // left out of the JSON when empty
  std::string directClass;

  friend bool operator==(const HistorySample&, const HistorySample&) = default;
};

struct History {
  std::int64_t v = 1;
  std::int64_t window = 0;  // seconds
  std::vector<HistorySample> samples;

  friend bool operator==(const History&, const History&) = default;
};

struct Hello {
  std::string service;
  std::int64_t protocol = 0;
  std::string server;
};

// The five sample classes a route's window counts.
struct ClassCounts {
  std::int64_t normal = 0;
  std::int64_t spike = 0;
  std::int64_t lost = 0;
  std::int64_t noData = 0;
  std::int64_t estimate = 0;
};

// Route quality from 0 (unusable) to 100; non-finite inputs score 0.
std::int64_t ConnectionScore(double mean_rtt, double mean_jitter, double loss_pct,
                             double spike_pct);

Route BuildRoute(std::string_view class_name, const ClassCounts& counts, double rtt, double jitter,
                 double min_rtt, double mean_rtt, double max_rtt, double mean_jitter);

struct ImprovementResult {
  std::optional<Improvement> improvement;
  bool scored = false;
};
ImprovementResult BuildImprovement(const std::optional<Route>& proxy,
                                   const std::optional<Route>& direct);

// Sets the format version and fills empty state and display texts.
void Normalize(Snapshot& snapshot);

// The history point an "active" snapshot with a time contributes.
std::optional<HistorySample> HistorySampleOf(const Snapshot& snapshot);

// RFC 3339 in UTC, with the fraction of the second only when it is not zero.
std::string FormatTime(Time t);
// Unix seconds of `t`, rounded toward the past.
std::int64_t UnixSeconds(Time t);

// JSON forms with the keys in declaration order. Non-finite numbers have no
// JSON form and are written as null.
void WriteJson(json::Writer& w, const Snapshot& s);
void WriteJson(json::Writer& w, const History& h);
void WriteJson(json::Writer& w, const HistorySample& h);
void WriteJson(json::Writer& w, const Hello& h);

template <typename T>
std::string ToJson(const T& value) {
  std::string out;
  json::Writer w(out);
  WriteJson(w, value);
  return out;
}

}  // namespace kestru::feed
