#pragma once

// The two scheduling routines of the diagnostics: probes on a fixed
// schedule, and a once-a-second tick for progress.
//
// A run keeps its schedule whatever is outstanding only when a probe that
// waits for its answer holds no thread: a ProbeChannel sends each probe at
// once and hears every answer on the run's own thread, so a run needs one
// thread however many probes are in flight.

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
  // Threads waiting for a job now.
  std::size_t IdleThreads() const;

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

// A kind of probe as a run drives it: send one without waiting, then hear
// the answers of all those in flight. A run calls its channel from one
// thread only.
class ProbeChannel {
 public:
  struct Finished {
    int index = 0;
    ProbeOutcome outcome;
  };

  virtual ~ProbeChannel() = default;
  // Sends probe `index` now and returns without waiting for its answer.
  virtual void Send(int index) = 0;
  // Waits for answers until `until` at most (a channel may return sooner,
  // and does soon after ctx ends); the probes that finished meanwhile, each
  // once.
  virtual std::vector<Finished> Collect(const ctx::Context& ctx, ctx::Clock::time_point until) = 0;
  // Probe `index` ran out of time unanswered: stop waiting for it.
  virtual void Forget(int index) = 0;
};

struct ProbePlan {
  int count = 0;
  std::chrono::nanoseconds interval{};
  // How long each probe waits for its answer from its send.
  std::chrono::nanoseconds timeout{};
};

using ProbeClock = std::function<ctx::Clock::time_point()>;

// Sends probe i at start + i × interval whatever is still outstanding
// (stopping when ctx ends), gives each its timeout, stores each answered
// RTT rounded to three decimals in slot i and calls onResult(answered) as
// each probe finishes. Every wait is the channel's Collect, so `now` can be
// a made-up clock. Returns one slot per probe sent once each has finished;
// probes outstanding when ctx ends count as unanswered.
std::vector<std::optional<double>> runProbes(const ctx::Context& ctx, const ProbePlan& plan,
                                             ProbeChannel& channel,
                                             const std::function<void(bool)>& onResult,
                                             const ProbeClock& now = ctx::Clock::now);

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
