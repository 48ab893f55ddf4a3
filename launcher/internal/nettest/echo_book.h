#pragma once

// The bookkeeping of a UDP echo run: one slot per datagram sent, replies
// matched to the newest datagram with their 16-bit id, duplicates, reordered
// and late replies, and the summary with its per-second blocks. Pure logic
// with the clock passed in, so the receive path can be tested and measured
// without a network.

#include <chrono>
#include <cstdint>
#include <vector>

#include "launcher/internal/json/value.h"
#include "launcher/internal/nettest/result.h"

namespace kestru::nettest {

struct UDPEchoSecond {
  int sent = 0;
  int lost = 0;
  double rttAvg = 0;
};

struct UDPEchoResult {
  int sent = 0;
  int received = 0;
  int lost = 0;
  int duplicated = 0;
  int reordered = 0;
  int late = 0;
  double rttAvg = 0, rttMin = 0, rttMax = 0, jitter = 0;
  double longestGapMs = 0;
  std::vector<UDPEchoSecond> perSecond;
  Result result;

  // Every datagram is the 6-byte echo request, whatever the page asked.
  static constexpr int kPacketSize = 6;

  json::Value ToJson() const;
};

class EchoBook {
 public:
  using Clock = std::chrono::steady_clock;
  // A first reply later than this after its send is dropped.
  static constexpr std::chrono::seconds kReplyWindow{1};

  // Room for `expected` datagrams, so that sending never reallocates.
  explicit EchoBook(std::size_t expected = 0);

  // Records a datagram sent at `at`; its index. The id on the wire is the
  // index modulo 65536.
  std::size_t addSlot(Clock::time_point at);
  // A reply with `id` arriving at `at`: matched to the newest slot with that
  // id; constant work whatever the number of slots.
  void onReply(std::uint16_t id, Clock::time_point at);

  struct Progress {
    int sent = 0;
    int received = 0;
    int lost = 0;  // unanswered and sent more than the reply window ago
    int late = 0;
  };
  Progress progress(Clock::time_point now, std::chrono::nanoseconds interval) const;

  // Fills every counter of `out` but its result.
  void summarize(UDPEchoResult& out, std::chrono::nanoseconds interval, int ratePerSec) const;

  std::size_t size() const { return slots_.size(); }
  // When datagram i was sent.
  Clock::time_point sentAt(std::size_t i) const { return slots_[i].sent; }

 private:
  struct Slot {
    Clock::time_point sent;
    Clock::time_point arrived;
    bool answered = false;
    double rttMs = 0;
  };
  std::vector<Slot> slots_;
  int duplicated_ = 0;
  int reordered_ = 0;
  std::int64_t highest_ = -1;
  double minRtt_ = 0;  // over answered slots, for progress
  int received_ = 0;
};

// Milliseconds of a whole send interval plus the 50 ms allowance above the
// minimum RTT after which an answer counts as late.
double lateMarginMs(std::chrono::nanoseconds interval);

}  // namespace kestru::nettest
