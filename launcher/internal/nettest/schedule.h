#pragma once

// The two scheduling routines of the diagnostics: probes on a fixed
// schedule, and a once-a-second tick for progress.
//
// A run keeps its schedule whatever is outstanding only when a probe that
// waits for its answer holds no thread: a ProbeChannel sends each probe at
// once and hears every answer on the run's own thread, so a run needs one
// thread however many probes are in flight.

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "launcher/internal/ctx/context.h"

namespace kestru::nettest {

// What one probe reports.
struct ProbeOutcome {
  bool answered = false;
  double rttMs = 0;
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

// Calls fn once a second, the first time one second after the start, until
// stop ends (stop is a context the caller cancels after its last probe).
void everySecond(const ctx::Context& stop, const std::function<void()>& fn);

}  // namespace kestru::nettest
