#pragma once

// The two scheduling routines of the diagnostics: probes on a fixed
// schedule, and a once-a-second tick for progress.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "launcher/internal/ctx/context.h"

namespace kestru::nettest {

// What one probe reports.
struct ProbeOutcome {
  bool answered = false;
  double rttMs = 0;
};

// Takes the task context and the probe's index.
using ProbeFunc = std::function<ProbeOutcome(const ctx::Context&, int)>;

// The threads that run probes, shared by every run of one service so that a
// page asking for many overlapping probes to many targets cannot make a
// thread per probe. Jobs beyond `maxThreads` wait for a free thread; each
// probe measures its own round trip, so a late start costs time, never
// accuracy. Joins every thread when destroyed.
class ProbeWorkers {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 128;
  // Idle threads end after this long, so a quiet launcher holds none.
  static constexpr std::chrono::milliseconds kIdleLinger{2000};

  explicit ProbeWorkers(std::size_t maxThreads = kDefaultMaxThreads);
  ProbeWorkers(const ProbeWorkers&) = delete;
  ProbeWorkers& operator=(const ProbeWorkers&) = delete;
  ~ProbeWorkers();

  void Go(std::function<void()> job);
  std::size_t maxThreads() const { return max_; }
  // The most threads alive at once so far.
  std::size_t PeakThreads() const;

 private:
  void loop();

  const std::size_t max_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::jthread> threads_;
  std::vector<std::thread::id> finished_;  // ended, not yet joined
  std::size_t idle_ = 0;
  std::size_t alive_ = 0;
  std::size_t peak_ = 0;
  bool stopping_ = false;
};

// Starts probe i at start + i × interval (stopping early when ctx ends), lets
// probes overlap, stores each answered RTT rounded to three decimals in slot
// i and calls onResult(answered) after each probe. Returns one slot per probe
// started once every one of them has finished.
std::vector<std::optional<double>> runProbes(const ctx::Context& ctx, int count,
                                             std::chrono::nanoseconds interval,
                                             const ProbeFunc& probe,
                                             const std::function<void(bool)>& onResult,
                                             ProbeWorkers& workers);

// Calls fn once a second, the first time one second after the start, until
// stop ends (stop is a context the caller cancels after its last probe).
void everySecond(const ctx::Context& stop, const std::function<void()>& fn);

}  // namespace kestru::nettest
