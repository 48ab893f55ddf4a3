// The cost of per-program usage counting: throughput of a loopback TCP
// stream (sender and reader in this process) without and with the usage
// counter attached and its window open.
//
//   BM_LoopbackTcp/<chunk>/<counted>   bytes per second, sends of <chunk>
//                                      bytes, counter off (0) or on (1)
//
// Then paired rounds alternate the two states many times so that load from
// elsewhere on the machine falls on both alike, and the median ratios of
// counted to plain throughput per chunk size are printed, per second of this
// process's CPU time (the cost of counting, robust to other load) and per
// wall-clock second. Exits non-zero when the bulk stream (64 KiB sends) loses
// 5 % or more per CPU second; the smaller sends show the fixed cost of each
// traced call, which an empty program on the same tracepoints costs as well.
// Needs root to load the counter.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "launcher/internal/fdio/fdio.h"
#include "launcher/internal/nettrace/usage_linux.h"

namespace {

using namespace std::chrono_literals;
using kestru::fdio::UniqueFd;
using Clock = std::chrono::steady_clock;

// A loopback TCP connection whose far end a thread drains until destroyed.
class Stream {
 public:
  Stream() {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener.get(), 1);
    socklen_t len = sizeof a;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
    out_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::connect(out_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    in_.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    reader_ = std::thread([fd = in_.get()] {
      std::vector<char> buf(1 << 16);
      while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
      }
    });
  }
  ~Stream() {
    ::shutdown(out_.get(), SHUT_WR);
    reader_.join();
  }
  bool ok() const { return out_ && in_; }
  struct Rate {
    double perWallSecond = 0;
    // Bytes per second of this process's CPU time (user and system, both
    // ends of the stream and the counter's own work): unlike wall time, it
    // does not fall when other programs take the cores.
    double perCpuSecond = 0;
  };
  // Sends `chunk`-byte writes for `d`.
  Rate pump(std::size_t chunk, std::chrono::nanoseconds d) {
    std::vector<char> data(chunk, 'x');
    std::uint64_t sent = 0;
    const double cpu0 = processCpuSeconds();
    const auto start = Clock::now();
    auto now = start;
    while (now - start < d) {
      for (int i = 0; i < 64; ++i) {
        const auto n = ::send(out_.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<std::uint64_t>(n);
      }
      now = Clock::now();
    }
    // Let the reader catch up so its work falls into this measurement.
    while (queued() > 0 && Clock::now() - now < 1s) std::this_thread::yield();
    const double cpu = processCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(now - start).count();
    return {static_cast<double>(sent) / wall, cpu > 0 ? static_cast<double>(sent) / cpu : 0};
  }

 private:
  static double processCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  // Bytes written but not yet read at the far end.
  int queued() const {
    int n = 0;
    ::ioctl(out_.get(), SIOCOUTQ, &n);
    return n;
  }

  UniqueFd out_, in_;
  std::thread reader_;
};

// The counter loaded and its window open while this lives.
std::unique_ptr<kestru::nettest::UsageTrace> attachCounter() {
  auto t = kestru::nettrace::StartBpfTrace();
  if (!t) {
    std::fprintf(stderr, "usage counter: %s\n", t.error().text.c_str());
    return nullptr;
  }
  (*t)->OpenWindow();
  return std::move(*t);
}

void BM_LoopbackTcp(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::unique_ptr<kestru::nettest::UsageTrace> counter;
  if (state.range(1) != 0) {
    counter = attachCounter();
    if (!counter) {
      state.SkipWithError("the usage counter does not load here (needs root)");
      return;
    }
  }
  Stream s;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const auto rate = s.pump(chunk, 50ms);
    bytes += static_cast<std::uint64_t>(rate.perWallSecond * 0.05);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_LoopbackTcp)
    ->ArgsProduct({{1024, 16384, 65536}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

struct Ratios {
  double wall = 0;
  double cpu = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Medians of counted/plain over `rounds` pairs, the two halves of each pair
// in alternating order.
Ratios pairedRatios(std::size_t chunk, int rounds, std::chrono::nanoseconds each) {
  std::vector<double> wall, cpu;
  for (int r = 0; r < rounds; ++r) {
    Stream::Rate plain, counted;
    for (int half = 0; half < 2; ++half) {
      const bool withCounter = (half == 0) == (r % 2 == 0);
      auto counter = withCounter ? attachCounter() : nullptr;
      if (withCounter && !counter) return {};
      Stream s;
      (withCounter ? counted : plain) = s.pump(chunk, each);
    }
    if (plain.perWallSecond > 0) wall.push_back(counted.perWallSecond / plain.perWallSecond);
    if (plain.perCpuSecond > 0) cpu.push_back(counted.perCpuSecond / plain.perCpuSecond);
  }
  return {median(wall), median(cpu)};
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (!kestru::nettrace::CanLoadTracePrograms()) {
    // A figure that was not measured is not a pass.
    std::printf("usage counter: not loadable here (needs root); not measured\n");
    return 1;
  }
  // Enough long rounds that the median holds still from run to run.
  constexpr int kRounds = 41;
  bool missed = false;
  for (std::size_t chunk : {1024u, 16384u, 65536u}) {
    const Ratios r = pairedRatios(chunk, kRounds, 250ms);
    std::printf(
        "loopback TCP, %zu-byte sends, counted/plain (median of %d paired rounds): "
        "per CPU second %.3f (%.1f %% loss), per wall second %.3f\n",
        chunk, kRounds, r.cpu, (1 - r.cpu) * 100, r.wall);
    if (chunk == 65536 && r.cpu < 0.95) missed = true;
  }
  std::printf("target bulk stream loss under 5 %% per CPU second: %s\n", missed ? "MISSED" : "met");
  return missed ? 1 : 0;
}
