// Per-program usage over a fake kernel trace: the order of the collection's
// steps, cancellation, summing by executable, the busiest-programs ranking
// and the page call's refusals and codes.

#include "launcher/internal/nettest/usage.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "launcher/internal/nettest/service.h"

namespace kestru::nettest {
namespace {

using namespace std::chrono_literals;

// Records every step the collection takes, in order; the counts and names
// it hands out are the test's.
struct FakeSystem : UsageSystem {
  std::mutex mu;
  std::vector<std::string> steps;
  bool rights = true;
  std::optional<UsageError> startFails;
  std::optional<UsageError> countsFail;
  ProcessCounts counts;
  std::map<std::uint32_t, std::string> names;

  void step(std::string s) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(s));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return steps;
  }

  struct Trace : UsageTrace {
    FakeSystem& sys;
    explicit Trace(FakeSystem& s) : sys(s) {}
    ~Trace() override { sys.step("stop"); }
    void OpenWindow() override { sys.step("open"); }
    void CloseWindow() override { sys.step("close"); }
    std::expected<ProcessCounts, UsageError> Counts() override {
      sys.step("counts");
      if (sys.countsFail) return std::unexpected(*sys.countsFail);
      return sys.counts;
    }
  };

  bool CanTrace() override { return rights; }
  std::expected<std::unique_ptr<UsageTrace>, UsageError> StartTrace() override {
    step("start");
    if (startFails) return std::unexpected(*startFails);
    return std::make_unique<Trace>(*this);
  }
  std::string ExeName(std::uint32_t pid) override {
    auto it = names.find(pid);
    return it == names.end() ? "unknown" : it->second;
  }
};

class RecordingSink : public logging::RecordSink {
 public:
  void Write(const logging::Record& record) override {
    std::lock_guard lock(mu);
    records.push_back(record);
  }
  std::mutex mu;
  std::vector<logging::Record> records;
};

struct Harness {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::mutex mu;
  std::vector<std::string> events;
  Service service{deps()};

  ServiceDeps deps() {
    ServiceDeps d;
    d.log = logging::Logger(sink, logging::Level::kDebug);
    d.emit = [this](json::Value e) {
      std::lock_guard lock(mu);
      events.push_back(e.Dump());
    };
    return d;
  }
  std::vector<std::string> progress() {
    std::lock_guard lock(mu);
    return events;
  }
  bool warned(const std::string& message, const std::string& err) {
    std::lock_guard lock(sink->mu);
    for (const auto& r : sink->records) {
      if (r.level != logging::Level::kWarn || r.message != message) continue;
      for (const auto& a : r.attrs) {
        if (a.key.ends_with("err") && a.value == err) return true;
      }
    }
    return false;
  }
};

TEST(CollectUsage, WindowOpensAfterStartAndTraceStopsBeforeReturn) {
  FakeSystem sys;
  sys.counts = {{10, {{100, 1}, ""}},      {11, {{50, 2}, ""}},    {12, {{7, 0}, ""}},
                {13, {{5, 5}, "updater"}}, {14, {{1, 0}, "game"}}, {99, {{1, 1}, ""}}};
  // 13 has ended; 14's number now belongs to another program.
  sys.names = {{10, "game"}, {11, "game"}, {12, "voice"}, {14, "shell"}};
  std::vector<int> ticks;
  auto got = collectUsage(
      ctx::Context::Background(), 1100ms,
      [&](int k) {
        ticks.push_back(k);
        sys.step("tick");
      },
      sys, 10ms);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(sys.taken(),
            (std::vector<std::string>{"start", "open", "tick", "close", "counts", "stop"}));
  EXPECT_EQ(ticks, std::vector<int>{1});
  // Processes of one executable become one entry; so do the processes that
  // cannot be named. The name the trace saw wins over today's owner of the
  // process number.
  EXPECT_EQ(
      got->usage,
      (ExeCounts{{"game", {151, 3}}, {"voice", {7, 0}}, {"updater", {5, 5}}, {"unknown", {1, 1}}}));
  EXPECT_GE(got->measured, 1100ms);
  EXPECT_LT(got->measured, 1100ms + 900ms);
}

TEST(CollectUsage, CancellationShortensWindowAndGraceButKeepsCounts) {
  FakeSystem sys;
  sys.counts = {{10, {{8, 8}, ""}}};
  sys.names = {{10, "game"}};
  ctx::Scope scope(ctx::Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    scope.Cancel();
  });
  const auto began = std::chrono::steady_clock::now();
  auto got = collectUsage(scope.context(), 30s, {}, sys, 30s);
  ASSERT_TRUE(got.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_LT(got->measured, 10s);
  EXPECT_EQ(got->usage, (ExeCounts{{"game", {8, 8}}}));
  EXPECT_EQ(sys.taken(), (std::vector<std::string>{"start", "open", "close", "counts", "stop"}));
}

TEST(CollectUsage, FailuresStopTheTraceAndPassTheErrorOn) {
  FakeSystem start;
  start.startFails = UsageError{"load: Operation not supported", true};
  auto a = collectUsage(ctx::Context::Background(), 10ms, {}, start, 0ms);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().unsupported);
  EXPECT_EQ(start.taken(), std::vector<std::string>{"start"});

  FakeSystem counts;
  counts.countsFail = UsageError{"read: Bad file descriptor"};
  auto b = collectUsage(ctx::Context::Background(), 10ms, {}, counts, 0ms);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().text, "read: Bad file descriptor");
  EXPECT_EQ(counts.taken(), (std::vector<std::string>{"start", "open", "close", "counts", "stop"}));
}

TEST(TopApps, RanksByTotalRateThenName) {
  struct Case {
    const char* name;
    ExeCounts usage;
    std::chrono::nanoseconds measured;
    std::size_t n;
    std::vector<std::tuple<std::string, double, double>> want;
  };
  const Case cases[] = {
      {"seven programs keep the five busiest",
       {{"a", {1'000'000, 0}},
        {"b", {0, 2'000'000}},
        {"c", {3'000'000, 0}},
        {"d", {0, 4'000'000}},
        {"e", {2'500'000, 2'500'000}},
        {"f", {6'000'000, 0}},
        {"g", {0, 500'000}}},
       2s,
       5,
       {{"f", 24, 0}, {"e", 10, 10}, {"d", 0, 16}, {"c", 12, 0}, {"b", 0, 8}}},
      {"equal totals go by name in byte order",
       {{"beta", {1000, 0}}, {"Zeta", {0, 1000}}, {"alpha", {500, 500}}},
       1s,
       5,
       {{"Zeta", 0, 0.008}, {"alpha", 0.004, 0.004}, {"beta", 0.008, 0}}},
      {"rates round to three decimals over the measured time",
       {{"x", {1, 3}}},
       3s,
       5,
       {{"x", 0, 0}}},
      {"a rate of 1.0005 Mbps rounds up", {{"y", {125'062'500, 0}}}, 1000s, 5, {{"y", 1.001, 0}}},
      {"nothing measured", {{"x", {1000, 1000}}}, 0s, 5, {}},
      {"no traffic", {}, 3s, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = topApps(c.usage, c.measured, c.n);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, std::get<0>(c.want[i]));
      EXPECT_DOUBLE_EQ(got[i].downMbps, std::get<1>(c.want[i]));
      EXPECT_DOUBLE_EQ(got[i].upMbps, std::get<2>(c.want[i]));
    }
  }
}

TEST(Usage, RefusesBadSecondsAndMissingRightsWithoutTracing) {
  Harness h;
  FakeSystem sys;
  for (std::int64_t seconds : {31, -1, 1000}) {
    SCOPED_TRACE(seconds);
    const auto r = Usage(h.service, "r", seconds, sys);
    EXPECT_EQ(r.ToJson().Dump(),
              R"({"apps":[],"seconds":0,"code":24000,"message":"seconds must be 1–30"})");
  }
  sys.rights = false;
  const auto r = Usage(h.service, "r", 1, sys);
  EXPECT_EQ(r.result.code, kAccessDenied);
  EXPECT_EQ(r.result.message, "per-app usage needs administrator rights");
  EXPECT_TRUE(sys.taken().empty());
  // The refused run ended: the kind is free again.
  auto again = h.service.begin(kind::kUsage, "r", true);
  ASSERT_TRUE(again.has_value());
  Result ok;
  h.service.end(**again, ok);
}

TEST(Usage, TraceFailuresAreLoggedAndCoded) {
  struct Case {
    UsageError error;
    int code;
  };
  const Case cases[] = {
      {{"load: Operation not supported", true}, kUnsupported},
      {{"attach: Operation not permitted", false}, kAccessDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.text);
    Harness h;
    FakeSystem sys;
    sys.startFails = c.error;
    const auto r = Usage(h.service, "r", 1, sys);
    EXPECT_EQ(r.result.code, c.code);
    EXPECT_EQ(r.result.message, c.error.text);
    EXPECT_TRUE(r.apps.empty());
    EXPECT_TRUE(h.warned("net usage failed", c.error.text));
  }
}

TEST(Usage, DefaultRunMeasuresThreeSecondsWithProgress) {
  Harness h;
  FakeSystem sys;
  sys.counts = {{10, {{3'000'000, 0}, ""}}, {11, {{0, 375'000}, ""}}};
  sys.names = {{10, "game"}, {11, "voice"}};
  const auto r = Usage(h.service, "r", 0, sys);
  ASSERT_EQ(r.result.code, kOK) << r.result.message;
  EXPECT_GE(r.seconds, 3);
  EXPECT_LT(r.seconds, 3.5);
  ASSERT_EQ(r.apps.size(), 2u);
  EXPECT_EQ(r.apps[0].name, "game");
  EXPECT_NEAR(r.apps[0].downMbps, 8, 0.1);
  EXPECT_EQ(r.apps[1].name, "voice");
  EXPECT_NEAR(r.apps[1].upMbps, 1, 0.02);
  const auto events = h.progress();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0],
            R"({"requestId":"r","second":1,"seconds":3,"test":"usage","type":"netprogress"})");
  EXPECT_EQ(events[1],
            R"({"requestId":"r","second":2,"seconds":3,"test":"usage","type":"netprogress"})");
}

TEST(Usage, CancelledRunReportsTheShortenedWindow) {
  Harness h;
  FakeSystem sys;
  sys.counts = {{10, {{1000, 1000}, ""}}};
  sys.names = {{10, "game"}};
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    h.service.Cancel("r");
  });
  const auto r = Usage(h.service, "r", 30, sys);
  EXPECT_EQ(r.result.code, kCancelled);
  EXPECT_LT(r.seconds, 10);
  EXPECT_EQ(sys.taken().back(), "stop");
}

}  // namespace
}  // namespace kestru::nettest
