#include "launcher/internal/nettest/schedule.h"

#include <algorithm>
#include <deque>
#include <memory>

#include "launcher/internal/nettest/result.h"

namespace kestru::nettest {

std::vector<std::optional<double>> runProbes(const ctx::Context& ctx, const ProbePlan& plan,
                                             ProbeChannel& channel,
                                             const std::function<void(bool)>& onResult,
                                             const ProbeClock& now) {
  std::vector<std::optional<double>> slots;
  if (plan.count <= 0) return slots;
  const auto count = static_cast<std::size_t>(plan.count);
  slots.reserve(count);
  std::vector<bool> waiting(count, false);
  struct InFlight {
    int index;
    ctx::Clock::time_point deadline;
  };
  // Probes share one timeout and go out in order, so their deadlines are in
  // send order too: the oldest is always the next to run out.
  std::deque<InFlight> inFlight;
  const auto finish = [&](int index, const ProbeOutcome& outcome) {
    const auto i = static_cast<std::size_t>(index);
    if (index < 0 || i >= slots.size() || !waiting[i]) return;
    waiting[i] = false;
    if (outcome.answered) slots[i] = RoundMs(outcome.rttMs);
    if (onResult) onResult(outcome.answered);
  };

  const auto start = now();
  int next = 0;
  while (true) {
    const bool sending = next < plan.count && !ctx.Done();
    const auto due = start + plan.interval * next;
    const auto t = now();
    if (sending && t >= due) {
      slots.emplace_back();
      waiting[static_cast<std::size_t>(next)] = true;
      inFlight.push_back({next, t + plan.timeout});
      channel.Send(next);
      ++next;
      continue;
    }
    const bool stopped = ctx.Done();
    while (!inFlight.empty()) {
      const InFlight& oldest = inFlight.front();
      const bool open = waiting[static_cast<std::size_t>(oldest.index)];
      if (open && !stopped && oldest.deadline > t) break;
      if (open) {
        channel.Forget(oldest.index);
        finish(oldest.index, {});
      }
      inFlight.pop_front();
    }
    if (!sending && inFlight.empty()) break;
    auto until = ctx::Clock::time_point::max();
    if (sending) until = due;
    if (!inFlight.empty()) until = std::min(until, inFlight.front().deadline);
    for (const auto& done : channel.Collect(ctx, until)) finish(done.index, done.outcome);
  }
  return slots;
}

void everySecond(const ctx::Context& stop, const std::function<void()>& fn) {
  auto next = ctx::Clock::now() + std::chrono::seconds(1);
  while (!stop.WaitFor(next - ctx::Clock::now())) {
    fn();
    next += std::chrono::seconds(1);
    // A tick that ran long is not made up for with a burst.
    if (const auto now = ctx::Clock::now(); next < now) next = now + std::chrono::seconds(1);
  }
}

}  // namespace kestru::nettest
