// UDP echo at its highest rate: how closely the sender keeps the absolute
// schedule, and whether the receive path's cost per reply depends on how
// many datagrams the run holds.
//
//   BM_SendSchedule      200 datagrams a second for 60 s to a loopback sink;
//                        counters p99_late_us and max_late_us are the
//                        lateness of sends against start + i × interval
//   BM_SleepOnlySchedule the same with a loop that only sleeps until each
//                        due time, as the baseline the sender's timer slack
//                        and final spin are measured against
//   BM_ReplyPath/N       1,000 replies matched into a run of N slots
//                        (1,000 and 120,000); the time per reply
//
// At the end the ratio of the reply cost at 120,000 slots to that at 1,000
// is printed.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "launcher/internal/nettest/echo_book.h"
#include "launcher/internal/nettest/pingd_wire.h"
#include "launcher/internal/nettest/udp_echo.h"

namespace {

using namespace kestru::nettest;
using Clock = EchoBook::Clock;

std::map<long, double> replyNs;

// A connected socket to a loopback port nobody reads; sends still go out.
int sinkSocket(int& sink) {
  sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

using SendLoop = void (*)(const kestru::ctx::Context&, int, EchoBook&, std::mutex&, std::int64_t,
                          std::chrono::nanoseconds);

// Sleeps until each due time and sends: no spin, default timer slack.
void sleepOnlySends(const kestru::ctx::Context& ctx, int fd, EchoBook& book, std::mutex& mu,
                    std::int64_t n, std::chrono::nanoseconds interval) {
  const auto start = Clock::now();
  for (std::int64_t i = 0; i < n; ++i) {
    const auto due = start + i * interval;
    if (const auto now = Clock::now(); due > now) ctx.WaitFor(due - now);
    {
      std::lock_guard lock(mu);
      book.addSlot(Clock::now());
    }
    const auto request = encodeEcho(static_cast<std::uint16_t>(i % 65536));
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
}

void schedule(benchmark::State& state, SendLoop sends) {
  constexpr int kRate = 200;
  const std::int64_t n = kRate * state.range(0);
  const std::chrono::nanoseconds interval(1'000'000'000 / kRate);
  std::vector<double> late;
  for (auto _ : state) {
    int sink = -1;
    const int fd = sinkSocket(sink);
    EchoBook book(static_cast<std::size_t>(n));
    std::mutex mu;
    sends(kestru::ctx::Context::Background(), fd, book, mu, n, interval);
    ::close(fd);
    ::close(sink);
    // The first send stands for the start.
    for (std::size_t i = 0; i < book.size(); ++i) {
      const auto due = book.sentAt(0) + static_cast<std::int64_t>(i) * interval;
      late.push_back(std::chrono::duration<double, std::micro>(book.sentAt(i) - due).count());
    }
  }
  std::sort(late.begin(), late.end());
  state.counters["p99_late_us"] = late[late.size() * 99 / 100];
  state.counters["max_late_us"] = late.back();
  state.counters["sends"] = static_cast<double>(late.size());
}
// The sender under test, on a link of its own to the same sink.
void linkSends(const kestru::ctx::Context& ctx, int fd, EchoBook& book, std::mutex& mu,
               std::int64_t n, std::chrono::nanoseconds interval) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  auto link = dialDatagramLink({IpAddress::V4({127, 0, 0, 1}), ntohs(peer.sin_port)});
  if (link) sendEchoes(ctx, **link, book, mu, n, interval);
}
void BM_SendSchedule(benchmark::State& state) { schedule(state, linkSends); }
void BM_SleepOnlySchedule(benchmark::State& state) { schedule(state, sleepOnlySends); }
BENCHMARK(BM_SleepOnlySchedule)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SendSchedule)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ReplyPath(benchmark::State& state) {
  const auto slots = static_cast<std::size_t>(state.range(0));
  constexpr int kReplies = 1000;
  const Clock::time_point t0 = Clock::now();
  for (auto _ : state) {
    state.PauseTiming();
    EchoBook book(slots);
    for (std::size_t i = 0; i < slots; ++i) {
      book.addSlot(t0 + std::chrono::microseconds(5000) * static_cast<std::int64_t>(i));
    }
    const auto at = t0 + std::chrono::microseconds(5000) * static_cast<std::int64_t>(slots);
    state.ResumeTiming();
    // Replies to the newest datagrams, in order.
    for (int k = 0; k < kReplies; ++k) {
      book.onReply(static_cast<std::uint16_t>((slots - kReplies + k) % 65536), at);
    }
    benchmark::DoNotOptimize(book);
  }
  state.SetItemsProcessed(state.iterations() * kReplies);
}
// Fixed iterations: each one first fills the run untimed.
BENCHMARK(BM_ReplyPath)->Arg(1000)->Arg(120000)->Iterations(300);

// Remembers each reply path's time per reply.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_name.function_name != "BM_ReplyPath" || r.run_type != Run::RT_Iteration) continue;
      const long slots = std::stol(r.run_name.args);
      replyNs[slots] = r.GetAdjustedCPUTime() / 1000.0;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (replyNs.count(1000) != 0 && replyNs.count(120000) != 0) {
    std::printf(
        "reply cost per reply: %.1f ns at 1,000 slots, %.1f ns at 120,000 slots, "
        "ratio %.2f (target under 2)\n",
        replyNs[1000], replyNs[120000], replyNs[120000] / replyNs[1000]);
  }
  benchmark::Shutdown();
  return 0;
}
