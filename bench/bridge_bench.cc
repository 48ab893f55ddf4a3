// One page call through the bridge for a trivial handler: from
// Bridge::HandleMessage to the reply script reaching the script sink, where
// the main thread would evaluate it. Reports calls per second and the p50
// and p99 latency of a call. For scale, the same hand-off without the bridge
// (a task on a task group that wakes the waiter) is measured in the same run.
// Target: p99 under 1 ms; the exit status is 2 when it is missed or was not
// measured.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/internal/bridge/bridge.h"
#include "launcher/internal/ctx/tasks.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kPage = "https://app.example.test/play";
constexpr std::string_view kMessage = R"({"id":7,"service":"bench","method":"ping","args":["x"]})";
constexpr std::string_view kExpectedReply =
    R"((window.location.origin==="https://app.example.test")&&window.__quandrelHost&&)"
    R"(window.__quandrelHost.resolve(7,true,"pong"))";
// A reply that never comes ends the run instead of hanging it.
constexpr auto kReplyLimit = 5s;

// Counts the scripts handed to it and wakes whoever waits for the next one.
class CountingSink : public kestru::bridge::ScriptSink {
 public:
  void EvalOnMainThread(std::string script, std::function<bool(std::string_view)> admit) override {
    const bool admitted = admit(kPage);
    std::lock_guard lock(mu_);
    if (admitted) last_ = std::move(script);
    ++count_;
    cv_.notify_one();
  }

  // Waits until more than `seen` scripts have arrived; the new count, or
  // nothing when none came in time.
  std::optional<std::size_t> WaitPast(std::size_t seen) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kReplyLimit, [&] { return count_ > seen; })) return std::nullopt;
    return count_;
  }

  std::string Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
  std::string last_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

void ReportLatencies(benchmark::State& state, const std::vector<double>& us) {
  state.counters["p50_us"] = Percentile(us, 0.50);
  state.counters["p99_us"] = Percentile(us, 0.99);
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(us.size()), benchmark::Counter::kIsRate);
}

std::unique_ptr<kestru::bridge::Bridge> BenchBridge(std::shared_ptr<CountingSink> sink) {
  auto bridge = std::make_unique<kestru::bridge::Bridge>(
      kestru::logging::Logger(), std::vector<std::string>{"https://app.example.test"}, sink);
  kestru::bridge::Service service;
  service.name = "bench";
  service.methods["ping"] = kestru::bridge::Getter([] { return std::string("pong"); });
  bridge->Register(std::move(service));
  return bridge;
}

void BM_BridgeCall(benchmark::State& state) {
  auto sink = std::make_shared<CountingSink>();
  auto bridge = BenchBridge(sink);
  std::vector<double> us;
  us.reserve(1 << 16);
  std::size_t seen = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    bridge->HandleMessage(kPage, kMessage);
    const auto next = sink->WaitPast(seen);
    const auto end = Clock::now();
    if (!next) {
      state.SkipWithError("no reply script within the limit");
      break;
    }
    seen = *next;
    const double elapsed = std::chrono::duration<double, std::micro>(end - start).count();
    state.SetIterationTime(elapsed / 1e6);
    us.push_back(elapsed);
  }
  if (sink->Last() != kExpectedReply) {
    state.SkipWithError("the reply script is not the expected one");
    return;
  }
  ReportLatencies(state, us);
}
BENCHMARK(BM_BridgeCall)->UseManualTime()->MinTime(1.0);

// Baseline: a task started on a task group wakes the waiting thread.
void BM_TaskHandOff(benchmark::State& state) {
  kestru::ctx::TaskGroup tasks;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t done = 0;
  std::vector<double> us;
  us.reserve(1 << 16);
  std::size_t seen = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    tasks.Go([&] {
      std::lock_guard lock(mu);
      ++done;
      cv.notify_one();
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done > seen; });
      seen = done;
    }
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    state.SetIterationTime(elapsed / 1e6);
    us.push_back(elapsed);
  }
  tasks.Wait();
  ReportLatencies(state, us);
}
BENCHMARK(BM_TaskHandOff)->UseManualTime()->MinTime(1.0);

class LatencyReporter : public benchmark::ConsoleReporter {
 public:
  LatencyReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.run_name.function_name;
      for (const char* key : {"p50_us", "p99_us", "calls_per_s"}) {
        if (const auto it = run.counters.find(key); it != run.counters.end()) {
          values_[name + " " + key] = it->second.value;
        }
      }
    }
  }

  bool Summarise() const {
    const auto value = [&](const std::string& key) {
      const auto it = values_.find(key);
      return it == values_.end() ? -1.0 : it->second;
    };
    const double calls = value("BM_BridgeCall calls_per_s");
    const double p50 = value("BM_BridgeCall p50_us");
    const double p99 = value("BM_BridgeCall p99_us");
    const double base50 = value("BM_TaskHandOff p50_us");
    const double base99 = value("BM_TaskHandOff p99_us");
    if (calls >= 0) {
      std::printf("bridge call: %.0f calls/s, p50 %.1f us, p99 %.1f us\n", calls, p50, p99);
    }
    if (p50 >= 0 && base50 > 0 && base99 > 0) {
      std::printf("task hand-off: p50 %.1f us, p99 %.1f us (bridge/hand-off p50 %.2f, p99 %.2f)\n",
                  base50, base99, p50 / base50, p99 / base99);
    }
    std::printf("target bridge call p99 < 1000 us: %s\n",
                p99 < 0 ? "NOT MEASURED" : (p99 < 1000 ? "met" : "MISSED"));
    return p99 >= 0 && p99 < 1000;
  }

 private:
  std::map<std::string, double> values_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  LatencyReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.Summarise() ? 0 : 2;
}
