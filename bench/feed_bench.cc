// The overlay feed: how long a published snapshot takes to reach its event
// stream readers (1 and 50 streams, p50 and p99 over every arrival), and how
// long a snapshot takes to build from a two-minute statistics window. The
// baselines of the same run are the bare loopback path (the same bytes
// written straight to connected sockets) and a copy of the window message.
// At the end the program prints the ratios and checks the targets: at 50
// streams p50 and p99 within 1.5 times the bare loopback path (measured in
// alternating rounds) and p99 under 5 ms, a snapshot build under 1 ms. A missed target, or one
// whose figures were not measured, makes the program fail.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "launcher/feed/controller/convert.h"
#include "launcher/feed/controller/tracker.h"
#include "launcher/feed/server.h"

namespace {

namespace cg = ::controllergrpc;
namespace feed = kestru::feed;
using Clock = std::chrono::steady_clock;

// A two-minute window at one sample a second over two parallel routes.
cg::WindowedStatsResponse TwoMinuteWindow() {
  cg::WindowedStatsResponse w;
  w.mutable_response()->set_code(cg::SUCCESS);
  w.mutable_windowsize()->set_seconds(120);
  for (int i = 0; i < 120; ++i) {
    auto* m = w.add_metrics();
    m->mutable_timestamp()->set_seconds(1741936380 + i);
    m->mutable_timestamp()->set_nanos(47'000'000);
    m->set_quality(0.93f);
    m->mutable_kestru()->set_rtt(31.25f + static_cast<float>(i % 7));
    m->mutable_kestru()->set_class_(i % 40 == 0 ? "spike" : "normal");
    m->mutable_kestru()->set_jitter(1.5f);
    m->mutable_direct()->set_rtt(48.5f + static_cast<float>(i % 11));
    m->mutable_direct()->set_class_(i % 25 == 0 ? "lost" : "normal");
    m->mutable_direct()->set_jitter(4.25f);
    m->set_chains(R"(["fra-1","ams-2"])");
    m->set_usemultipath(true);
    for (const auto& names :
         {std::vector<std::string>{"fra-1", "ams-2"}, std::vector<std::string>{"par-1", "ams-3"}}) {
      auto* route = m->add_multipathmetric();
      for (const auto& n : names) route->add_routenames(n);
      for (float rtt : {4.5f, 9.25f, 17.5f}) route->add_routertts(rtt);
    }
  }
  auto& t = *w.mutable_totals();
  (*t.mutable_kestruclasscounts())["normal"] = 117;
  (*t.mutable_kestruclasscounts())["spike"] = 3;
  (*t.mutable_directclasscounts())["normal"] = 110;
  (*t.mutable_directclasscounts())["lost"] = 5;
  (*t.mutable_directclasscounts())["no data"] = 5;
  t.set_kestruminrtt(31.25f);
  t.set_kestrumeanrtt(34.1f);
  t.set_kestrumaxrtt(92.f);
  t.set_kestrumeanjitter(1.5f);
  t.set_directminrtt(48.5f);
  t.set_directmeanrtt(53.7f);
  t.set_directmaxrtt(190.f);
  t.set_directmeanjitter(4.25f);
  auto& r = *w.mutable_meanrates();
  r.set_inbitspersecond(1200000);
  r.set_outbitspersecond(400000);
  r.set_inpacketspersecond(940);
  r.set_outpacketspersecond(310);
  return w;
}

feed::Snapshot ActiveSnapshot() {
  const auto window = TwoMinuteWindow();
  feed::Snapshot s = feed::controller::Snapshot(&window);
  s.session =
      feed::Session{"gs-0001", "Skyline Arena", feed::Time(std::chrono::seconds(1741936370))};
  s.totals = feed::Totals{123456789, 23456789};
  return s;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Readers of N sockets on this thread: waits until every socket has
// received the text `marker` followed by the end of an event, and records
// when each one did.
class Readers {
 public:
  explicit Readers(std::vector<int> fds) : fds_(std::move(fds)), buffers_(fds_.size()) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fds_[i], &ev);
    }
  }
  ~Readers() {
    ::close(epoll_);
    for (int fd : fds_) ::close(fd);
  }

  // Arrival times after `start`, one per socket; empty on a timeout.
  std::vector<double> WaitAll(const std::string& marker, Clock::time_point start) {
    std::vector<double> arrivals(fds_.size(), -1);
    std::size_t left = fds_.size();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    epoll_event events[64];
    char buf[65536];
    while (left > 0) {
      if (Clock::now() > deadline) return {};
      const int n = ::epoll_wait(epoll_, events, 64, 100);
      const auto now = Clock::now();
      for (int e = 0; e < n; ++e) {
        const auto i = events[e].data.u64;
        const ssize_t got = ::recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0) continue;
        std::string& b = buffers_[i];
        b.append(buf, static_cast<std::size_t>(got));
        const auto at = b.find(marker);
        if (at == std::string::npos) continue;
        const auto end = b.find("\n\n", at);
        if (end == std::string::npos) continue;
        b.erase(0, end + 2);
        if (arrivals[i] < 0) {
          arrivals[i] = std::chrono::duration<double, std::micro>(now - start).count();
          --left;
        }
      }
    }
    return arrivals;
  }

  const std::vector<int>& fds() const { return fds_; }

 private:
  std::vector<int> fds_;
  std::vector<std::string> buffers_;
  int epoll_ = -1;
};

std::string SeqMarker(std::uint64_t seq) { return "\"seq\":" + std::to_string(seq) + ","; }

void ReportPercentiles(benchmark::State& state, const std::vector<double>& all,
                       const std::string& prefix = "") {
  state.counters[prefix + "p50_us"] = Percentile(all, 0.50);
  state.counters[prefix + "p99_us"] = Percentile(all, 0.99);
  state.counters[prefix + "max_us"] = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
}

// A feed server on a free port with N open event streams read on this
// thread. Round() publishes a snapshot and returns when it arrived where.
class FeedStreams {
 public:
  explicit FeedStreams(std::size_t streams)
      : serve_([this] {
          auto served = server_.ListenAndServe(scope_.context(), {0},
                                               [&](int p) { listening_.set_value(p); });
          if (!served) listening_.set_value(-1);
        }) {
    const int port = listening_.get_future().get();
    if (port <= 0) {
      error_ = "no port";
      return;
    }
    std::vector<int> fds;
    const std::string request =
        "GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    for (std::size_t i = 0; i < streams; ++i) {
      const int fd = Connect(port);
      if (fd < 0) break;
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    readers_ = std::make_unique<Readers>(std::move(fds));
    // Every stream starts with the current snapshot.
    if (readers_->fds().size() != streams ||
        readers_->WaitAll(SeqMarker(server_.Current().seq), Clock::now()).empty()) {
      error_ = "streams did not open";
    }
  }
  ~FeedStreams() {
    scope_.Cancel();
    serve_.join();
  }
  const std::string& error() const { return error_; }

  // Arrival times in microseconds; empty when a stream missed the snapshot.
  std::vector<double> Round() {
    const std::uint64_t next = server_.Current().seq + 1;
    const auto start = Clock::now();
    server_.Publish(snapshot_);
    return readers_->WaitAll(SeqMarker(next), start);
  }

 private:
  feed::Server server_{"quandrel/bench"};
  kestru::ctx::Scope scope_{kestru::ctx::Context::Background()};
  std::promise<int> listening_;
  std::thread serve_;
  std::unique_ptr<Readers> readers_;
  std::string error_;
  const feed::Snapshot snapshot_ = ActiveSnapshot();
};

// Baseline: the same event bytes written straight from this thread to N
// connected sockets and read here.
class BareStreams {
 public:
  explicit BareStreams(std::size_t streams) {
    auto listener = feed::http::ListenTcp4("127.0.0.1", 0);
    if (!listener) {
      error_ = listener.error();
      return;
    }
    std::vector<int> clients;
    for (std::size_t i = 0; i < streams; ++i) {
      clients.push_back(Connect(listener->port()));
      int accepted = -1;
      while (accepted < 0) accepted = ::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC);
      const int on = 1;
      ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      servers_.push_back(accepted);
    }
    readers_ = std::make_unique<Readers>(std::move(clients));
  }
  ~BareStreams() {
    for (int fd : servers_) ::close(fd);
  }
  const std::string& error() const { return error_; }

  std::vector<double> Round() {
    std::string event = "event: snapshot\ndata: " + json_ + "\n\n";
    const std::string marker = SeqMarker(++seq_);
    event.replace(event.find("\"seq\":"), 0, marker);  // unique per round
    const auto start = Clock::now();
    for (int fd : servers_) ::send(fd, event.data(), event.size(), MSG_NOSIGNAL);
    return readers_->WaitAll(marker, start);
  }

 private:
  std::vector<int> servers_;
  std::unique_ptr<Readers> readers_;
  std::string error_;
  const std::string json_ = feed::ToJson(ActiveSnapshot());
  std::uint64_t seq_ = 1;
};

template <typename Streams>
void RunRounds(benchmark::State& state) {
  Streams streams(static_cast<std::size_t>(state.range(0)));
  std::vector<double> all;
  if (!streams.error().empty()) {
    state.SkipWithError(streams.error().c_str());
  } else {
    for (auto _ : state) {
      const auto arrivals = streams.Round();
      if (arrivals.empty()) {
        state.SkipWithError("a stream missed a snapshot");
        break;
      }
      all.insert(all.end(), arrivals.begin(), arrivals.end());
      state.SetIterationTime(*std::max_element(arrivals.begin(), arrivals.end()) / 1e6);
    }
  }
  ReportPercentiles(state, all);
}

// Publish to the snapshot event arriving at every open stream.
void BM_PublishToStreams(benchmark::State& state) { RunRounds<FeedStreams>(state); }
BENCHMARK(BM_PublishToStreams)->Arg(1)->Arg(50)->UseManualTime()->MinTime(2.0);

void BM_RawLoopbackWrites(benchmark::State& state) { RunRounds<BareStreams>(state); }
BENCHMARK(BM_RawLoopbackWrites)->Arg(1)->Arg(50)->UseManualTime()->MinTime(2.0);

// Both of the above in alternating rounds, so that other load on the machine
// falls on the two alike; the targets are checked on these figures.
void BM_PublishAgainstBareLoopback(benchmark::State& state) {
  FeedStreams feed_streams(static_cast<std::size_t>(state.range(0)));
  BareStreams bare_streams(static_cast<std::size_t>(state.range(0)));
  std::vector<double> feed_all;
  std::vector<double> bare_all;
  if (!feed_streams.error().empty() || !bare_streams.error().empty()) {
    state.SkipWithError("streams did not open");
  } else {
    bool bare_first = false;
    for (auto _ : state) {
      bare_first = !bare_first;
      std::vector<double> bare;
      if (bare_first) bare = bare_streams.Round();
      const auto published = feed_streams.Round();
      if (!bare_first) bare = bare_streams.Round();
      if (published.empty() || bare.empty()) {
        state.SkipWithError("a stream missed a snapshot");
        break;
      }
      feed_all.insert(feed_all.end(), published.begin(), published.end());
      bare_all.insert(bare_all.end(), bare.begin(), bare.end());
      state.SetIterationTime(*std::max_element(published.begin(), published.end()) / 1e6);
    }
  }
  ReportPercentiles(state, feed_all);
  ReportPercentiles(state, bare_all, "bare_");
}
BENCHMARK(BM_PublishAgainstBareLoopback)->Arg(50)->UseManualTime()->MinTime(4.0);

void BM_SnapshotFromTwoMinuteWindow(benchmark::State& state) {
  const auto window = TwoMinuteWindow();
  for (auto _ : state) {
    feed::Snapshot s = feed::controller::Snapshot(&window);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SnapshotFromTwoMinuteWindow);

// Everything an accepted window costs the tracker: keep it, rebuild the
// history, build and publish the snapshot (with its JSON text).
void BM_TrackerWindowToPublished(benchmark::State& state) {
  const auto window = TwoMinuteWindow();
  feed::Server server("quandrel/bench");
  feed::controller::Tracker tracker(server);
  tracker.SessionStarted("gs-0001", "Skyline Arena");
  for (auto _ : state) tracker.WindowedStats("gs-0001", window);
}
BENCHMARK(BM_TrackerWindowToPublished);

// Baseline: one copy of the window message.
void BM_WindowCopy(benchmark::State& state) {
  const auto window = TwoMinuteWindow();
  for (auto _ : state) {
    cg::WindowedStatsResponse copy = window;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_WindowCopy);

// How much slower than the same bytes written straight to the sockets the
// feed may deliver a publication.
constexpr double kMaxRatioToBareLoopback = 1.5;

class FeedReporter : public benchmark::ConsoleReporter {
 public:
  FeedReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      for (const char* key : {"p50_us", "p99_us", "bare_p50_us", "bare_p99_us"}) {
        if (const auto it = run.counters.find(key); it != run.counters.end()) {
          values_[name + " " + key] = it->second.value;
        }
      }
      // Adjusted times are in the run's own unit.
      values_[name + " cpu_us"] =
          run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e6;
    }
  }

  bool Summarise() const {
    bool ok = true;
    const auto value = [&](const std::string& key) {
      const auto it = values_.find(key);
      return it == values_.end() ? -1.0 : it->second;
    };
    for (const char* n : {"1", "50"}) {
      for (const char* p : {"p50_us", "p99_us"}) {
        const double ours =
            value(std::string("BM_PublishToStreams/") + n + "/min_time:2.000/manual_time " + p);
        const double raw =
            value(std::string("BM_RawLoopbackWrites/") + n + "/min_time:2.000/manual_time " + p);
        if (ours < 0 || raw <= 0) continue;
        std::printf("publish to %s stream(s) %s: %.1f us (bare loopback %.1f us, ratio %.2f)\n", n,
                    p, ours, raw, ours / raw);
      }
    }
    // The ratio targets use the alternating rounds.
    const std::string paired = "BM_PublishAgainstBareLoopback/50/min_time:4.000/manual_time ";
    for (const char* p : {"p50_us", "p99_us"}) {
      const double ours = value(paired + p);
      const double raw = value(paired + "bare_" + p);
      const bool measured = ours >= 0 && raw > 0;
      const bool met = measured && ours <= kMaxRatioToBareLoopback * raw;
      if (measured) {
        std::printf(
            "alternating rounds, 50 streams %s: %.1f us (bare loopback %.1f us, ratio %.2f)\n", p,
            ours, raw, ours / raw);
      }
      std::printf("target %s at 50 streams within %.1fx bare loopback: %s\n", p,
                  kMaxRatioToBareLoopback, measured ? (met ? "met" : "MISSED") : "not measured");
      ok = ok && met;
    }
    const double p99 = value("BM_PublishToStreams/50/min_time:2.000/manual_time p99_us");
    std::printf("target p99 at 50 streams < 5000 us: %s\n",
                p99 < 0 ? "not measured" : (p99 < 5000 ? "met" : "MISSED"));
    ok = ok && p99 >= 0 && p99 < 5000;

    const double build = value("BM_SnapshotFromTwoMinuteWindow cpu_us");
    const double copy = value("BM_WindowCopy cpu_us");
    if (build >= 0 && copy > 0) {
      std::printf("snapshot build %.3f us, window copy %.3f us (ratio %.3f)\n", build, copy,
                  build / copy);
    }
    std::printf("target snapshot build < 1000 us: %s\n",
                build < 0 ? "not measured" : (build < 1000 ? "met" : "MISSED"));
    ok = ok && build >= 0 && build < 1000;
    return ok;
  }

 private:
  std::map<std::string, double> values_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  FeedReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.Summarise() ? 0 : 1;
}
