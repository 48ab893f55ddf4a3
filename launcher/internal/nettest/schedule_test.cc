// The probe schedule against probe channels that never answer, on a
// made-up clock: every probe goes out on time however many are outstanding.

#include "launcher/internal/nettest/schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::nettest {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// A made-up clock that moves only when the run waits.
class FakeClock {
 public:
  ctx::Clock::time_point now() const { return now_; }
  void advanceTo(ctx::Clock::time_point t) { now_ = std::max(now_, t); }
  ProbeClock source() {
    return [this] { return now_; };
  }

 private:
  ctx::Clock::time_point now_ = ctx::Clock::time_point{} + 1h;
};

// Never answers; notes when each probe went out, how many were outstanding
// then, and how many had gone out when the first one ran out of time.
class SilentChannel : public ProbeChannel {
 public:
  explicit SilentChannel(FakeClock& clock) : clock_(clock) {}

  void Send(int index) override {
    sends.push_back({index, clock_.now(), outstanding_});
    ++outstanding_;
  }
  std::vector<Finished> Collect(const ctx::Context&, ctx::Clock::time_point until) override {
    clock_.advanceTo(until);
    return {};
  }
  void Forget(int index) override {
    if (forgotten.empty()) sentBeforeFirstTimeout = static_cast<int>(sends.size());
    forgotten.push_back(index);
    --outstanding_;
  }

  struct Send_ {
    int index;
    ctx::Clock::time_point at;
    int outstanding;
  };
  std::vector<Send_> sends;
  std::vector<int> forgotten;
  int sentBeforeFirstTimeout = -1;

 private:
  FakeClock& clock_;
  int outstanding_ = 0;
};

TEST(ProbeSchedule, EveryProbeGoesOutOnTimeWhileEarlierOnesAreOutstanding) {
  // 32 targets, 100 probes each 50 ms apart, each waiting 10 s: the whole
  // schedule fits before the first probe's timeout, so every run must have
  // sent all of its probes by then.
  constexpr int kTargets = 32;
  constexpr int kProbes = 100;
  const ProbePlan plan{.count = kProbes, .interval = 50ms, .timeout = 10s};
  std::vector<FakeClock> clocks(kTargets);
  std::vector<std::unique_ptr<SilentChannel>> channels;
  for (auto& clock : clocks) channels.push_back(std::make_unique<SilentChannel>(clock));
  std::vector<std::vector<std::optional<double>>> slots(kTargets);
  {
    std::vector<std::jthread> runs;
    for (int t = 0; t < kTargets; ++t) {
      runs.emplace_back([&, t] {
        slots[t] =
            runProbes(ctx::Context::Background(), plan, *channels[t], nullptr, clocks[t].source());
      });
    }
  }
  for (int t = 0; t < kTargets; ++t) {
    SCOPED_TRACE("target " + std::to_string(t));
    const SilentChannel& c = *channels[t];
    EXPECT_EQ(c.sentBeforeFirstTimeout, kProbes);
    ASSERT_EQ(c.sends.size(), static_cast<std::size_t>(kProbes));
    const auto start = c.sends.front().at;
    for (int i = 0; i < kProbes; ++i) {
      EXPECT_EQ(c.sends[i].index, i);
      EXPECT_EQ(c.sends[i].at - start, plan.interval * i);
      EXPECT_EQ(c.sends[i].outstanding, i);
    }
    // Each gives up in send order, and none answered.
    ASSERT_EQ(c.forgotten.size(), static_cast<std::size_t>(kProbes));
    for (int i = 0; i < kProbes; ++i) EXPECT_EQ(c.forgotten[i], i);
    ASSERT_EQ(slots[t].size(), static_cast<std::size_t>(kProbes));
    for (const auto& slot : slots[t]) EXPECT_FALSE(slot.has_value());
  }
}

TEST(ProbeSchedule, ProbesKeepGoingOutWhileEachWaitsOutItsTimeout) {
  // A timeout twenty intervals long: probe 20 is due as probe 0 runs out,
  // and goes out first, with twenty still waiting; later probes never wait
  // for earlier ones.
  FakeClock clock;
  SilentChannel channel(clock);
  const ProbePlan plan{.count = 60, .interval = 50ms, .timeout = 1s};
  const auto slots = runProbes(ctx::Context::Background(), plan, channel, nullptr, clock.source());
  ASSERT_EQ(slots.size(), 60u);
  ASSERT_EQ(channel.sends.size(), 60u);
  const auto start = channel.sends.front().at;
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(channel.sends[i].at - start, plan.interval * i);
    EXPECT_EQ(channel.sends[i].outstanding, std::min(i, 20));
  }
  EXPECT_EQ(channel.sentBeforeFirstTimeout, 21);
}

// Answers some probes, late and out of order.
class ScriptedChannel : public ProbeChannel {
 public:
  explicit ScriptedChannel(FakeClock& clock) : clock_(clock) {}
  void Send(int index) override { sentAt_[index] = clock_.now(); }
  std::vector<Finished> Collect(const ctx::Context&, ctx::Clock::time_point until) override {
    clock_.advanceTo(until);
    std::vector<Finished> out;
    // Probe 1 is answered after probe 3 went out, probe 0 once too late.
    if (sentAt_.contains(3) && !reported_) {
      reported_ = true;
      out.push_back({1, {true, 2.0004}});
      out.push_back({1, {true, 9}});  // a duplicate changes nothing
      out.push_back({3, {false, 1}});
      out.push_back({7, {true, 1}});  // never sent
    }
    return out;
  }
  void Forget(int index) override { forgotten.push_back(index); }
  std::vector<int> forgotten;

 private:
  FakeClock& clock_;
  std::map<int, ctx::Clock::time_point> sentAt_;
  bool reported_ = false;
};

TEST(ProbeSchedule, AnswersLandInTheirOwnSlotsWhenTheyCome) {
  FakeClock clock;
  ScriptedChannel channel(clock);
  std::vector<bool> results;
  const auto slots = runProbes(
      ctx::Context::Background(), {.count = 4, .interval = 100ms, .timeout = 1s}, channel,
      [&](bool answered) { results.push_back(answered); }, clock.source());
  ASSERT_EQ(slots.size(), 4u);
  EXPECT_FALSE(slots[0].has_value());
  EXPECT_EQ(slots[1], 2.0);
  EXPECT_FALSE(slots[2].has_value());
  EXPECT_FALSE(slots[3].has_value());
  // Answers as they come, then the timeouts in send order.
  EXPECT_EQ(results, (std::vector<bool>{true, false, false, false}));
  EXPECT_EQ(channel.forgotten, (std::vector<int>{0, 2}));
}

TEST(ProbeSchedule, CancelStopsSendingAndGivesUpOnOutstandingProbes) {
  FakeClock clock;
  ctx::Scope scope(ctx::Context::Background());
  // Cancels as the third probe goes out.
  class CancellingChannel : public SilentChannel {
   public:
    CancellingChannel(FakeClock& c, ctx::Scope& s) : SilentChannel(c), scope_(s) {}
    void Send(int index) override {
      SilentChannel::Send(index);
      if (index == 2) scope_.Cancel();
    }

   private:
    ctx::Scope& scope_;
  } channel(clock, scope);
  int results = 0;
  const auto slots = runProbes(
      scope.context(), {.count = 10, .interval = 300ms, .timeout = 10s}, channel,
      [&](bool) { ++results; }, clock.source());
  EXPECT_EQ(slots.size(), 3u);
  EXPECT_EQ(results, 3);
  EXPECT_EQ(channel.forgotten, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace kestru::nettest
