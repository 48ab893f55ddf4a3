// Relay ping's bookkeeping per round against a bare exchange of the same
// datagrams. Both talk to the development relay on loopback, in this
// process, answering forwards with a modelled RTT (nothing leaves loopback).
//
//   BM_BareEcho        one echo request and its reply on a plain socket
//   BM_ConnEcho        the same through a relay connection (waiter by id,
//                      reader thread, hand-off to the waiting probe)
//   BM_BareRound       an echo and a forward sent together on two plain
//                      sockets, both replies read
//   BM_PingViaRound    one round of a single-server route: the same two
//                      datagrams through the route's connections, slots and sum
//
// At the end the ratios ours / bare are printed, of wall and of CPU time
// per iteration.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "launcher/internal/nettest/ping_via.h"
#include "launcher/internal/nettest/pingd_conn.h"
#include "launcher/internal/nettest/pingd_wire.h"
#include "tools/pingd/server.h"

namespace {

using namespace kestru;
using namespace std::chrono_literals;

constexpr std::array<std::uint8_t, 4> kTarget{203, 0, 113, 9};

pingd::Server& Relay() {
  static std::unique_ptr<pingd::Server> relay = [] {
    pingd::Options o;
    o.port = 0;
    o.modelRttUs = 5000;
    auto started = pingd::Server::Start(o);
    if (!started) {
      std::fprintf(stderr, "ping_via_bench: %s\n", started.error().c_str());
      std::exit(1);
    }
    return std::move(*started);
  }();
  return *relay;
}

nettest::PingdEndpoint RelayEndpoint() {
  return {*nettest::IpAddress::Parse("127.0.0.1"), Relay().port()};
}

class BareSocket {
 public:
  BareSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(Relay().port());
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
    timeval tv{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~BareSocket() { ::close(fd_); }
  void send(std::span<const std::uint8_t> d) const { ::send(fd_, d.data(), d.size(), 0); }
  bool receive(std::uint8_t kind) const {
    std::uint8_t buf[nettest::kMaxReplyBytes];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 && nettest::parseReply({buf, static_cast<std::size_t>(n)}, kind).has_value();
  }

 private:
  int fd_;
};

void BM_BareEcho(benchmark::State& state) {
  BareSocket s;
  std::uint16_t id = 0;
  for (auto _ : state) {
    s.send(nettest::encodeEcho(id++));
    if (!s.receive(nettest::kPlainEcho)) state.SkipWithError("no reply");
  }
}
BENCHMARK(BM_BareEcho)->UseRealTime();

void BM_ConnEcho(benchmark::State& state) {
  auto conn = nettest::PingdConn::dial(RelayEndpoint(), nettest::kPlainEcho);
  if (!conn) {
    state.SkipWithError(conn.error().c_str());
    return;
  }
  const auto ctx = ctx::Context::Background();
  for (auto _ : state) {
    if (!(*conn)->probe(ctx, {}, 1s).answered) state.SkipWithError("no reply");
  }
}
BENCHMARK(BM_ConnEcho)->UseRealTime();

void BM_BareRound(benchmark::State& state) {
  BareSocket echo, forward;
  std::uint16_t id = 0;
  for (auto _ : state) {
    echo.send(nettest::encodeEcho(id));
    forward.send(nettest::encodeForward(nettest::kForwardIcmp, id, kTarget));
    ++id;
    if (!echo.receive(nettest::kPlainEcho) || !forward.receive(nettest::kForwardIcmp)) {
      state.SkipWithError("no reply");
    }
  }
}
BENCHMARK(BM_BareRound)->UseRealTime();

void BM_PingViaRound(benchmark::State& state) {
  constexpr std::size_t kSlots = 4096;
  auto route =
      nettest::EntryRoute::open(RelayEndpoint(), RelayEndpoint(), nettest::kForwardIcmp, kSlots);
  if (!route) {
    state.SkipWithError(route.error().message.c_str());
    return;
  }
  const auto ctx = ctx::Context::Background();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto outcome = (*route)->round(ctx, static_cast<int>(i++ % kSlots), kTarget, 1s);
    if (!outcome.answered) state.SkipWithError("no reply");
  }
}
BENCHMARK(BM_PingViaRound)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        seconds_[name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
        medians_.insert(name);
      } else if (run.run_type == Run::RT_Iteration && !medians_.contains(name)) {
        seconds_[name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
      }
    }
  }

  // False when a side of a ratio was not measured.
  bool PrintRatios() const {
    bool ok = true;
    for (const auto& [ours, bare] :
         {std::pair{"BM_ConnEcho", "BM_BareEcho"}, std::pair{"BM_PingViaRound", "BM_BareRound"}}) {
      const auto a = seconds_.find(ours);
      const auto b = seconds_.find(bare);
      if (a == seconds_.end() || b == seconds_.end() || b->second.first <= 0 ||
          b->second.second <= 0) {
        std::printf("%s / %s: NOT MEASURED\n", ours, bare);
        ok = false;
        continue;
      }
      // Wall time includes the hand-off from the reader thread; this
      // process's CPU time is the steadier figure on a loaded machine.
      std::printf("%s / %s = %.3f wall (%+.1f us), %.3f CPU (%+.1f us)\n", ours, bare,
                  a->second.first / b->second.first, (a->second.first - b->second.first) / 1000.0,
                  a->second.second / b->second.second,
                  (a->second.second - b->second.second) / 1000.0);
    }
    return ok;
  }

 private:
  // Nanoseconds per iteration: wall, CPU.
  std::map<std::string, std::pair<double, double>> seconds_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.PrintRatios() ? 0 : 2;
}
