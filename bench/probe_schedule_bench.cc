// Whether ping and relay ping keep their probe schedule when nothing
// answers: 32 targets (or relay entries) that drop every probe silently, 100
// probes each 50 ms apart with a 1 s timeout. A run should last as long as
// its schedule (the last probe's start plus its timeout); reports the wall
// time against that length (target: within 10 %) and the most threads the
// process held meanwhile. Needs root for its namespaces.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "launcher/internal/nettest/ping.h"
#include "launcher/internal/nettest/ping_via.h"
#include "launcher/internal/nettest/pingd_wire.h"
#include "launcher/internal/nettest/service.h"
#include "launcher/internal/nettest/testnet.h"

namespace {

using namespace kestru::nettest;
using testnet::RoutedPath;

constexpr int kTargets = 32;
constexpr int kProbes = 100;
constexpr int kIntervalMs = 50;
constexpr int kTimeoutMs = 1000;
constexpr double kScheduleMs = (kProbes - 1) * kIntervalMs + kTimeoutMs;
constexpr double kAllowance = 0.10;
// The router drops everything for this half of its far network without a
// word, so every echo waits out its timeout.
constexpr const char* kSilentNet = "198.51.100.128/25";

RoutedPath* path = nullptr;

int threadsNow() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
  }
  return n;
}

// How long `run` took and the most threads the process had meanwhile.
struct Measured {
  double wallMs = -1;
  int peakThreads = -1;
};
Measured measure(const std::function<void()>& run) {
  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::jthread sampler([&] {
    while (!done) {
      most = std::max(most.load(), threadsNow());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  run();
  const double wallMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  done = true;
  sampler.join();
  return {wallMs, most};
}

void BM_SilentTargetsRun(benchmark::State& state) {
  testnet::Enter inside(path->client());
  std::vector<std::string> targets;
  for (int i = 0; i < kTargets; ++i) targets.push_back("198.51.100." + std::to_string(130 + i));
  Measured m;
  int lost = 0;
  for (auto _ : state) {
    Service s(ServiceDeps{});
    PingResult r;
    m = measure([&] {
      r = Ping(s, "", targets,
               {.count = kProbes, .intervalMs = kIntervalMs, .timeoutMs = kTimeoutMs});
    });
    for (const auto& t : r.results) lost += t.stats.sent - t.stats.received;
  }
  // A run that was not the silent one measured nothing.
  if (lost != kTargets * kProbes) {
    state.SkipWithError("the targets were not silent");
    return;
  }
  state.counters["wall_ms"] = m.wallMs;
  state.counters["peak_threads"] = m.peakThreads;
}
BENCHMARK(BM_SilentTargetsRun)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 32 relay entries at once, each its own single-server route to a relay
// address the router drops, as 32 pages' worth of relay pings would run.
void BM_SilentRelaysRun(benchmark::State& state) {
  testnet::Enter inside(path->client());
  Measured m;
  int lost = 0;
  for (auto _ : state) {
    Service s(ServiceDeps{});
    std::vector<PingViaTarget> out(kTargets);
    m = measure([&] {
      std::vector<std::jthread> entries;
      for (int i = 0; i < kTargets; ++i) {
        entries.emplace_back([&, i] {
          const auto relay = IpAddress::Parse("198.51.100." + std::to_string(130 + i));
          const PingdEndpoint at{*relay, kPingdPort};
          pingViaEntry(kestru::ctx::Context::Background(), out[static_cast<std::size_t>(i)], at, at,
                       {203, 0, 113, 9}, kForwardIcmp,
                       {.count = kProbes, .intervalMs = kIntervalMs, .timeoutMs = kTimeoutMs},
                       nullptr);
        });
      }
    });
    for (const auto& t : out) lost += t.stats.sent - t.stats.received;
  }
  if (lost != kTargets * kProbes) {
    state.SkipWithError("the relays were not silent");
    return;
  }
  state.counters["wall_ms"] = m.wallMs;
  state.counters["peak_threads"] = m.peakThreads;
}
BENCHMARK(BM_SilentRelaysRun)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

class Verdict : public benchmark::ConsoleReporter {
 public:
  Verdict() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      for (const auto& [key, counter] : run.counters) {
        values_[run.run_name.function_name + " " + key] = counter.value;
      }
    }
  }

  bool Summarise() const {
    bool allMet = true;
    for (const auto& [name, what] : {std::pair{"BM_SilentTargetsRun", "silent targets"},
                                     {"BM_SilentRelaysRun", "silent relays"}}) {
      allMet = summariseOne(name, what) && allMet;
    }
    return allMet;
  }

 private:
  bool summariseOne(const std::string& name, const char* what) const {
    const auto value = [&](const std::string& key) {
      const auto it = values_.find(name + " " + key);
      return it == values_.end() ? -1.0 : it->second;
    };
    const double wall = value("wall_ms");
    const double peak = value("peak_threads");
    const bool measured = wall > 0 && peak > 0;
    if (measured) {
      std::printf(
          "%d %s x %d probes, %d ms apart, %d ms timeout: %.0f ms, schedule %.0f ms, "
          "ratio %.3f; peak %.0f threads\n",
          kTargets, what, kProbes, kIntervalMs, kTimeoutMs, wall, kScheduleMs, wall / kScheduleMs,
          peak);
    }
    const bool met = measured && wall <= kScheduleMs * (1 + kAllowance);
    std::printf("target %s run within %.0f %% of its schedule: %s\n", what, kAllowance * 100,
                !measured ? "NOT MEASURED" : (met ? "met" : "MISSED"));
    return met;
  }

  std::map<std::string, double> values_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (const auto why = testnet::Unavailable(); !why.empty()) {
    std::printf("target run within 10 %% of its schedule: NOT MEASURED (%s)\n", why.c_str());
    return 2;
  }
  RoutedPath routed("s" + std::to_string(::getpid()));
  if (const auto failed = routed.Create(); !failed.empty()) {
    std::printf("namespaces: %s failed\n", failed.c_str());
    return 2;
  }
  if (routed.router().Exec({"ip", "route", "add", "blackhole", kSilentNet}) != 0) {
    std::printf("namespaces: the silent route failed\n");
    return 2;
  }
  routed.AllowPingSockets(true);
  path = &routed;
  Verdict verdict;
  benchmark::RunSpecifiedBenchmarks(&verdict);
  benchmark::Shutdown();
  return verdict.Summarise() ? 0 : 2;
}
