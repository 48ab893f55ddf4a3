#include "launcher/internal/nettest/schedule.h"

#include <algorithm>
#include <memory>

#include "launcher/internal/nettest/result.h"

namespace kestru::nettest {

ProbeWorkers::ProbeWorkers(std::size_t maxThreads) : max_(maxThreads == 0 ? 1 : maxThreads) {}

ProbeWorkers::~ProbeWorkers() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads = std::move(threads_);
  }
  wake_.notify_all();
  threads.clear();  // joins
}

void ProbeWorkers::Go(std::function<void()> job) {
  std::unique_lock lock(mu_);
  jobs_.push_back(std::move(job));
  // Each idle thread takes one queued job; more jobs than idle threads need
  // a thread of their own, or they wait behind a probe's whole timeout.
  if (jobs_.size() <= idle_ || alive_ >= max_) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  ++alive_;
  if (alive_ > peak_) peak_ = alive_;
  // Threads that ended are joined here, out of the way of the running ones.
  for (const auto id : finished_) {
    std::erase_if(threads_, [id](const std::jthread& t) { return t.get_id() == id; });
  }
  finished_.clear();
  threads_.emplace_back([this] { loop(); });
}

std::size_t ProbeWorkers::PeakThreads() const {
  std::lock_guard lock(mu_);
  return peak_;
}

std::size_t ProbeWorkers::IdleThreads() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void ProbeWorkers::loop() {
  std::unique_lock lock(mu_);
  while (true) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woke =
        wake_.wait_for(lock, kIdleLinger, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (!woke) break;
  }
  --alive_;
  if (!stopping_) finished_.push_back(std::this_thread::get_id());
}

namespace {

// Counts a run's probes still in flight so the run can wait for its own.
struct RunState {
  std::mutex mu;
  std::condition_variable done;
  std::vector<std::optional<double>> slots;
  int running = 0;
};

}  // namespace

std::vector<std::optional<double>> runProbes(const ctx::Context& ctx, int count,
                                             std::chrono::nanoseconds interval,
                                             const ProbeFunc& probe,
                                             const std::function<void(bool)>& onResult,
                                             ProbeWorkers& workers) {
  auto state = std::make_shared<RunState>();
  if (count <= 0) return {};
  state->slots.reserve(static_cast<std::size_t>(count));
  const auto start = ctx::Clock::now();
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      const auto due = start + interval * i;
      const auto now = ctx::Clock::now();
      if (due > now) ctx.WaitFor(due - now);
    }
    if (ctx.Done()) break;
    {
      std::lock_guard lock(state->mu);
      state->slots.emplace_back();
      ++state->running;
    }
    workers.Go([state, &ctx, &probe, &onResult, i] {
      // A probe that waited for a free thread past the end of the run
      // sends nothing.
      const ProbeOutcome outcome = ctx.Done() ? ProbeOutcome{} : probe(ctx, i);
      {
        std::lock_guard lock(state->mu);
        if (outcome.answered) state->slots[static_cast<std::size_t>(i)] = RoundMs(outcome.rttMs);
      }
      if (onResult) onResult(outcome.answered);
      std::lock_guard lock(state->mu);
      if (--state->running == 0) state->done.notify_all();
    });
  }
  std::unique_lock lock(state->mu);
  state->done.wait(lock, [&] { return state->running == 0; });
  return std::move(state->slots);
}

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
