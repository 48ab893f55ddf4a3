// The round trip that ping reports, against the kernel's own ping utility on
// the same path in the same run: a client namespace, a router and a target
// joined by veth pairs. Reports both medians and their difference (target:
// within 0.05 ms), and the most threads a run of 1000 probes to 32 silent
// targets holds at once. Needs root for its namespaces.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/internal/nettest/ping.h"
#include "launcher/internal/nettest/service.h"
#include "launcher/internal/nettest/testnet.h"

namespace {

using namespace kestru::nettest;
using testnet::RoutedPath;

constexpr int kProbes = 200;
constexpr int kIntervalMs = 50;
// Nobody holds it, on the client's own link: the probes wait unanswered.
constexpr const char* kSilent = "192.0.2.77";

RoutedPath* path = nullptr;

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_OurPingRtt(benchmark::State& state) {
  testnet::Enter inside(path->client());
  Service s(ServiceDeps{});
  std::vector<double> rtts;
  for (auto _ : state) {
    const PingResult r =
        Ping(s, "", {RoutedPath::kTarget}, {.count = kProbes, .intervalMs = kIntervalMs});
    for (const auto& slot : r.results.at(0).stats.rtts) {
      if (slot) rtts.push_back(*slot);
    }
  }
  state.counters["median_ms"] = median(rtts);
  state.counters["answers"] = static_cast<double>(rtts.size());
}
BENCHMARK(BM_OurPingRtt)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_KernelPingRtt(benchmark::State& state) {
  std::vector<double> rtts;
  for (auto _ : state) {
    std::string out;
    path->client().Exec({"ping", "-n", "-c", std::to_string(kProbes), "-i",
                         std::to_string(kIntervalMs / 1000.0), "-s", "32", RoutedPath::kTarget},
                        &out);
    const std::regex time(R"(time=([0-9.]+) ms)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), time); it != std::sregex_iterator();
         ++it) {
      rtts.push_back(std::stod((*it)[1].str()));
    }
  }
  state.counters["median_ms"] = median(rtts);
  state.counters["answers"] = static_cast<double>(rtts.size());
}
BENCHMARK(BM_KernelPingRtt)->Iterations(1)->Unit(benchmark::kMillisecond);

int threadsNow() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// 32 targets, 1000 probes each, 50 ms apart, none answering within its
// second: without a limit that would be some 640 probes in flight.
void BM_PeakThreads32Targets(benchmark::State& state) {
  testnet::Enter inside(path->client());
  int peak = 0;
  int before = 0;
  for (auto _ : state) {
    before = threadsNow();
    ServiceDeps deps;
    std::unique_ptr<Service> s = std::make_unique<Service>(std::move(deps));
    std::atomic<bool> done{false};
    std::jthread sampler([&] {
      for (int i = 0; i < 500 && !done; ++i) {  // five seconds are enough to fill up
        peak = std::max(peak, threadsNow());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      s->Cancel("load");
    });
    std::vector<std::string> targets(32, kSilent);
    const PingResult r = Ping(*s, "load", targets, {.count = 1000, .intervalMs = 50});
    done = true;
    benchmark::DoNotOptimize(r);
  }
  state.counters["peak_threads"] = peak;
  state.counters["threads_before"] = before;
}
BENCHMARK(BM_PeakThreads32Targets)->Iterations(1)->Unit(benchmark::kMillisecond);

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
    const auto value = [&](const std::string& key) {
      const auto it = values_.find(key);
      return it == values_.end() ? -1.0 : it->second;
    };
    const double ours = value("BM_OurPingRtt median_ms");
    const double kernel = value("BM_KernelPingRtt median_ms");
    const double peak = value("BM_PeakThreads32Targets peak_threads");
    if (peak >= 0) {
      std::printf("1000 probes to 32 silent targets: peak %.0f threads (%.0f before the run)\n",
                  peak, value("BM_PeakThreads32Targets threads_before"));
    }
    const bool measured = ours > 0 && kernel > 0;
    if (measured) {
      std::printf("median RTT: ping %.3f ms, kernel ping %.3f ms, difference %+.3f ms\n", ours,
                  kernel, ours - kernel);
    }
    const bool met = measured && std::fabs(ours - kernel) <= 0.05;
    std::printf("target median RTT within 0.05 ms of the kernel's ping: %s\n",
                !measured ? "NOT MEASURED" : (met ? "met" : "MISSED"));
    return met;
  }

 private:
  std::map<std::string, double> values_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (const auto why = testnet::Unavailable(); !why.empty()) {
    std::printf("target median RTT within 0.05 ms of the kernel's ping: NOT MEASURED (%s)\n",
                why.c_str());
    return 2;
  }
  RoutedPath routed("b" + std::to_string(::getpid()));
  if (const auto failed = routed.Create(); !failed.empty()) {
    std::printf("namespaces: %s failed\n", failed.c_str());
    return 2;
  }
  routed.AllowPingSockets(true);
  path = &routed;
  Verdict verdict;
  benchmark::RunSpecifiedBenchmarks(&verdict);
  benchmark::Shutdown();
  return verdict.Summarise() ? 0 : 2;
}
