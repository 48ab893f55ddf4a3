#pragma once

// A deterministic model of a game session's route measurements: one sample
// a second for the direct route and the relay route, with drift, jitter,
// spikes, loss and a short warm-up without data. Sample i of a session is a
// pure function of (seed, i), so windows taken at any time agree.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "launcher/controllergrpc/controllergrpc.pb.h"

namespace kestru::lqnc {

using Clock = std::chrono::system_clock;

struct RouteModel {
  double rtt_ms = 0;
  double jitter_ms = 0;
  double spike_rate = 0;     // share of samples with a spike
  double spike_ms = 0;       // typical height of a spike
  double loss_rate = 0;      // share of lost samples
  double estimate_rate = 0;  // share of estimated samples
  int warmup_samples = 0;    // first samples without data
};

struct StatsParams {
  std::uint64_t seed = 1;
  std::chrono::milliseconds interval{1000};
  RouteModel direct{.rtt_ms = 48,
                    .jitter_ms = 4,
                    .spike_rate = 0.03,
                    .spike_ms = 140,
                    .loss_rate = 0.01,
                    .estimate_rate = 0.02,
                    .warmup_samples = 0};
  RouteModel kestru{.rtt_ms = 31,
                    .jitter_ms = 1.5,
                    .spike_rate = 0.01,
                    .spike_ms = 60,
                    .loss_rate = 0.002,
                    .estimate_rate = 0,
                    .warmup_samples = 2};
  std::vector<std::string> route = {"fra-1", "ams-2"};
  bool multipath = false;
  std::string display;
  std::uint64_t in_bits_per_second = 1'200'000;
  std::uint64_t out_bits_per_second = 400'000;
  std::uint32_t packet_bytes = 160;
  std::string source_ip = "192.168.1.20:50123";
  std::string target_ip = "203.0.113.45:27015";
};

class StatsModel {
 public:
  explicit StatsModel(StatsParams params) : params_(std::move(params)) {}

  const StatsParams& params() const { return params_; }

  // Sample `index` (0-based) of a session that started at `start`.
  controllergrpc::NSCPOutputMetric Sample(Clock::time_point start, std::uint64_t index) const;

  // Number of samples a session that started at `start` has at `now` (>= 1).
  std::uint64_t SampleCount(Clock::time_point start, Clock::time_point now) const;

  // The window of the last `minutes` minutes (at least one) up to `now`.
  controllergrpc::WindowedStatsResponse Window(Clock::time_point start, Clock::time_point now,
                                               int minutes) const;

  // Totals over samples [first, end) of a session.
  controllergrpc::NSCPTotals Totals(std::uint64_t first, std::uint64_t end) const;

 private:
  struct Cumulative {
    std::uint64_t in_octets, out_octets, in_packets, out_packets;
  };
  Cumulative CountersAt(std::uint64_t index) const;

  StatsParams params_;
};

}  // namespace kestru::lqnc
