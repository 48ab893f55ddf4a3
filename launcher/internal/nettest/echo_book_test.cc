// The echo run's bookkeeping, driven with a made-up clock: each case sends a
// few datagrams, delivers replies at chosen times and checks the counters.

#include "launcher/internal/nettest/echo_book.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestru::nettest {
namespace {

using namespace std::chrono_literals;
using Clock = EchoBook::Clock;

struct Reply {
  std::uint16_t id;
  std::chrono::milliseconds at;  // since the start
};

struct Case {
  const char* name;
  int slots;
  std::chrono::milliseconds interval;
  std::vector<Reply> replies;
  int received, duplicated, reordered, late;
  double longestGapMs;
};

// Slot i is sent at i × interval.
UDPEchoResult play(const Case& c) {
  EchoBook book(static_cast<std::size_t>(c.slots));
  const Clock::time_point t0{};
  std::size_t sent = 0;
  auto sendUntil = [&](std::chrono::milliseconds at) {
    while (sent < static_cast<std::size_t>(c.slots) && sent * c.interval <= at) {
      book.addSlot(t0 + sent * c.interval);
      ++sent;
    }
  };
  for (const Reply& r : c.replies) {
    sendUntil(r.at);
    book.onReply(r.id, t0 + r.at);
  }
  sendUntil(std::chrono::milliseconds::max());
  UDPEchoResult out;
  book.summarize(out, c.interval, 1000 / static_cast<int>(c.interval.count()));
  return out;
}

TEST(EchoBook, CountsRepliesAsTheyArrive) {
  const std::vector<Case> cases = {
      {"every datagram answered once",
       3,
       100ms,
       {{0, 10ms}, {1, 110ms}, {2, 210ms}},
       3,
       0,
       0,
       0,
       100},
      {"a duplicate counts once as received and once as duplicated",
       2,
       100ms,
       {{0, 10ms}, {0, 12ms}, {1, 110ms}},
       2,
       1,
       0,
       0,
       100},
      {"replies to 5 then 4 are one reordering",
       6,
       10ms,
       {{0, 51ms}, {1, 52ms}, {2, 53ms}, {3, 54ms}, {5, 56ms}, {4, 57ms}},
       6,
       0,
       1,
       0,
       2},
      {"a reply after more than a second is dropped, not duplicated",
       2,
       100ms,
       {{1, 150ms}, {0, 1200ms}, {0, 1300ms}},
       1,
       0,
       0,
       0,
       0},
      {"a reply exactly one second late still counts", 1, 100ms, {{0, 1000ms}}, 1, 0, 0, 0, 0},
      {"late: RTT above the minimum by more than interval plus 50 ms",
       3,
       100ms,
       {{0, 10ms}, {1, 265ms}, {2, 370ms}},
       3,
       0,
       0,
       2,
       255},
      {"an id nobody was sent yet is ignored", 2, 100ms, {{7, 10ms}, {0, 20ms}}, 1, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UDPEchoResult r = play(c);
    EXPECT_EQ(r.sent, c.slots);
    EXPECT_EQ(r.received, c.received);
    EXPECT_EQ(r.lost, c.slots - c.received);
    EXPECT_EQ(r.duplicated, c.duplicated);
    EXPECT_EQ(r.reordered, c.reordered);
    EXPECT_EQ(r.late, c.late);
    EXPECT_DOUBLE_EQ(r.longestGapMs, c.longestGapMs);
  }
}

TEST(EchoBook, IdsWrapAndMatchTheNewestDatagram) {
  EchoBook book(70000);
  const Clock::time_point t0{};
  for (int i = 0; i < 65536 + 5; ++i) book.addSlot(t0 + std::chrono::microseconds(i * 5000));
  // Id 3 belongs to datagram 65539 now, not to datagram 3.
  const auto sent = t0 + std::chrono::microseconds((65536 + 3) * 5000);
  book.onReply(3, sent + 7ms);
  UDPEchoResult r;
  book.summarize(r, 5ms, 200);
  EXPECT_EQ(r.received, 1);
  EXPECT_DOUBLE_EQ(r.rttMin, 7);
  // Block 327 holds datagrams 65400 … 65599.
  ASSERT_EQ(r.perSecond.size(), 328u);
  EXPECT_EQ(r.perSecond[327].sent, 141);
  EXPECT_EQ(r.perSecond[327].lost, 140);
  EXPECT_DOUBLE_EQ(r.perSecond[327].rttAvg, 7);
  EXPECT_DOUBLE_EQ(r.perSecond[0].rttAvg, 0);
}

TEST(EchoBook, BlocksFollowTheRateAndTheLastMayBeShort) {
  EchoBook book;
  const Clock::time_point t0{};
  for (int i = 0; i < 75; ++i) {
    book.addSlot(t0 + i * 20ms);
    if (i % 2 == 0) book.onReply(static_cast<std::uint16_t>(i), t0 + i * 20ms + 4ms);
  }
  UDPEchoResult r;
  book.summarize(r, 20ms, 50);
  ASSERT_EQ(r.perSecond.size(), 2u);
  EXPECT_EQ(r.perSecond[0].sent, 50);
  EXPECT_EQ(r.perSecond[0].lost, 25);
  EXPECT_EQ(r.perSecond[1].sent, 25);
  EXPECT_EQ(r.perSecond[1].lost, 12);
  EXPECT_DOUBLE_EQ(r.perSecond[1].rttAvg, 4);
  EXPECT_DOUBLE_EQ(r.jitter, 0);
}

TEST(EchoBook, ProgressCountsOnlyDatagramsPastTheReplyWindowAsLost) {
  EchoBook book;
  const Clock::time_point t0{};
  book.addSlot(t0);
  book.addSlot(t0 + 100ms);
  book.addSlot(t0 + 900ms);
  book.onReply(1, t0 + 110ms);
  const auto p = book.progress(t0 + 1500ms, 100ms);
  EXPECT_EQ(p.sent, 3);
  EXPECT_EQ(p.received, 1);
  EXPECT_EQ(p.lost, 1);  // datagram 2 may still be answered
  EXPECT_EQ(p.late, 0);
}

TEST(EchoBook, EmptyRunSummarizesToZeros) {
  EchoBook book;
  UDPEchoResult r;
  book.summarize(r, 5ms, 200);
  const auto json = r.ToJson().Dump();
  EXPECT_EQ(json, R"({"sent":0,"received":0,"lost":0,"duplicated":0,"reordered":0,"late":0,)"
                  R"("rttAvg":0,"rttMin":0,"rttMax":0,"jitter":0,"longestGapMs":0,"perSecond":[],)"
                  R"("packetSize":6,"code":1})");
}

}  // namespace
}  // namespace kestru::nettest
