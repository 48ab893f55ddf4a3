// The diagnostics frame: admission, cancellation, progress, statistics and
// the probe schedule.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "launcher/internal/nettest/result.h"
#include "launcher/internal/nettest/schedule.h"
#include "launcher/internal/nettest/service.h"
#include "launcher/internal/nettest/stats.h"

namespace kestru::nettest {
namespace {

using namespace std::chrono_literals;

struct StatsCase {
  const char* name;
  std::vector<std::optional<double>> rtts;
  int received;
  double min, avg, max, jitter;
};

TEST(Stats, SummarizeSkipsLostProbes) {
  const StatsCase cases[] = {
      {"gap between answers", {10, std::nullopt, 14, 11}, 3, 10, 11.667, 14, 3.5},
      {"nothing received", {std::nullopt, std::nullopt}, 0, 0, 0, 0, 0},
      {"single answer has no jitter", {std::nullopt, 7.25}, 1, 7.25, 7.25, 7.25, 0},
      {"empty", {}, 0, 0, 0, 0, 0},
      {"first answer is the minimum", {3, 5, 4}, 3, 3, 4, 5, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stats s;
    s.min = s.max = s.avg = s.jitter = 99;  // stale values must go
    s.rtts = c.rtts;
    s.summarize();
    EXPECT_EQ(s.sent, static_cast<int>(c.rtts.size()));
    EXPECT_EQ(s.received, c.received);
    EXPECT_DOUBLE_EQ(s.min, c.min);
    EXPECT_DOUBLE_EQ(s.avg, c.avg);
    EXPECT_DOUBLE_EQ(s.max, c.max);
    EXPECT_DOUBLE_EQ(s.jitter, c.jitter);
  }
}

TEST(Stats, WritesMembersInlineWithNullForLostProbes) {
  Stats s;
  s.rtts = {1.5, std::nullopt};
  s.summarize();
  json::Value out = json::Value::Record();
  out.Set("target", "x");
  s.WriteTo(out);
  EXPECT_EQ(out.Dump(),
            R"({"target":"x","sent":2,"received":1,"rtts":[1.5,null],"min":1.5,"avg":1.5,)"
            R"("max":1.5,"jitter":0})");
}

TEST(Result, RoundsHalfAwayFromZeroAndOmitsEmptyMessage) {
  EXPECT_DOUBLE_EQ(RoundMs(1.0005), 1.001);
  EXPECT_DOUBLE_EQ(RoundMs(-1.0005), -1.001);
  EXPECT_DOUBLE_EQ(RoundMs(0.0004), 0);
  EXPECT_EQ(Result{}.ToJson().Dump(), R"({"code":1})");
  EXPECT_EQ((Result{kCancelled, "cancelled"}.ToJson().Dump()),
            R"({"code":24007,"message":"cancelled"})");
}

// A service whose events and session flag the test controls.
struct Harness {
  std::mutex mu;
  std::vector<std::string> events;
  std::atomic<bool> session{false};
  Service service{deps()};

  ServiceDeps deps() {
    ServiceDeps d;
    d.emit = [this](json::Value e) {
      std::lock_guard lock(mu);
      events.push_back(e.Dump());
    };
    d.inSession = [this] { return session.load(); };
    return d;
  }
};

TEST(Service, AdmissionRules) {
  Harness h;
  auto ping = h.service.begin(kind::kPing, "a", true);
  ASSERT_TRUE(ping.has_value());

  struct Case {
    const char* name;
    std::string_view kind;
    std::string id;
    int code;
    std::string message;
  };
  const Case refused[] = {
      {"same kind", kind::kPing, "b", kBusy, "ping is already running"},
      {"same kind without id", kind::kPing, "", kBusy, "ping is already running"},
      {"same id, other kind", kind::kNatTest, "a", kInvalid, "requestId is already in use"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = h.service.begin(c.kind, c.id, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  // Refusals leave no trace: another kind with a new id is admitted.
  auto nat = h.service.begin(kind::kNatTest, "b", true);
  ASSERT_TRUE(nat.has_value());

  Result done;
  h.service.end(**ping, done);
  EXPECT_EQ(done.code, kOK);
  // Kind and id are free again after end.
  auto again = h.service.begin(kind::kPing, "a", true);
  ASSERT_TRUE(again.has_value());
  h.service.end(**again, done);
  h.service.end(**nat, done);
}

TEST(Service, GameSessionRefusesExclusiveRunsOnly) {
  Harness h;
  h.session = true;
  auto r = h.service.begin(kind::kUdpEcho, "x", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, kInSession);
  EXPECT_EQ(r.error().message, "a game session is running");
  auto shared = h.service.begin(kind::kUdpEcho, "x", false);
  ASSERT_TRUE(shared.has_value());
  Result done;
  h.service.end(**shared, done);
}

TEST(Service, CancelEndsTheContextAndEndReportsCancelled) {
  Harness h;
  auto task = h.service.begin(kind::kPing, "run1", true);
  ASSERT_TRUE(task.has_value());
  h.service.Cancel("other");
  h.service.Cancel("");
  EXPECT_FALSE((*task)->ctx().Done());
  h.service.Cancel("run1");
  EXPECT_TRUE((*task)->ctx().Done());
  Result result{kOK, ""};
  h.service.end(**task, result);
  EXPECT_EQ(result.code, kCancelled);
  EXPECT_EQ(result.message, "cancelled");
}

TEST(Service, RunWithoutIdCannotBeCancelledAndSendsNoProgress) {
  Harness h;
  auto task = h.service.begin(kind::kPing, "", true);
  ASSERT_TRUE(task.has_value());
  h.service.Cancel("");
  (*task)->progress(json::Value::Map());
  Result result;
  h.service.end(**task, result);
  EXPECT_EQ(result.code, kOK);
  EXPECT_TRUE(h.events.empty());
  // end always releases the task's context.
  EXPECT_TRUE((*task)->ctx().Done());
}

TEST(Service, ProgressCarriesTypeIdAndKind) {
  Harness h;
  auto task = h.service.begin(kind::kPing, "p", true);
  ASSERT_TRUE(task.has_value());
  json::Value fields = json::Value::Map();
  fields.Set("sent", 3);
  (*task)->progress(std::move(fields));
  Result result;
  h.service.end(**task, result);
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0], R"({"requestId":"p","sent":3,"test":"ping","type":"netprogress"})");
}

TEST(Service, ShutdownOfTheParentContextReachesTasks) {
  ctx::Scope app(ctx::Context::Background());
  ServiceDeps deps;
  deps.ctx = app.context();
  Service s(std::move(deps));
  auto task = s.begin(kind::kPing, "x", true);
  ASSERT_TRUE(task.has_value());
  app.Cancel();
  EXPECT_TRUE((*task)->ctx().Done());
  Result result;
  s.end(**task, result);
  EXPECT_EQ(result.code, kOK);  // not cancelled by the page
}

// Keeps every record it is given.
class RecordingSink : public logging::RecordSink {
 public:
  void Write(const logging::Record& record) override {
    std::lock_guard lock(mu);
    records.push_back(record);
  }
  std::mutex mu;
  std::vector<logging::Record> records;
};

std::string attrsOf(const logging::Record& r) {
  std::string out;
  for (const auto& a : r.attrs) {
    if (a.key == "ms") continue;  // the run's duration varies
    out += (out.empty() ? "" : " ") + a.key + "=" + a.value;
  }
  return out;
}

TEST(Service, LogsEachRunsStartAndFinalCodeButNotRefusals) {
  auto sink = std::make_shared<RecordingSink>();
  ServiceDeps deps;
  deps.log = logging::Logger(sink, logging::Level::kInfo).With({{"svc", "nettest"}});
  Service s(std::move(deps));
  auto task = s.begin(kind::kPing, "r9", true);
  ASSERT_TRUE(task.has_value());
  ASSERT_FALSE(s.begin(kind::kPing, "r10", true).has_value());
  s.Cancel("r9");
  Result result;
  s.end(**task, result);
  ASSERT_EQ(sink->records.size(), 2u);
  EXPECT_EQ(sink->records[0].message, "net test started");
  EXPECT_EQ(attrsOf(sink->records[0]), "svc=nettest test=ping requestId=r9");
  EXPECT_EQ(sink->records[1].message, "net test finished");
  EXPECT_EQ(attrsOf(sink->records[1]), "svc=nettest test=ping requestId=r9 code=24007");
  EXPECT_EQ(sink->records[1].attrs.back().key, "ms");
}

TEST(EverySecond, ReturnsWhenStoppedWithoutTickingEarly) {
  ctx::Scope stop(ctx::Context::Background());
  std::atomic<int> ticks{0};
  std::jthread t([&] { everySecond(stop.context(), [&] { ++ticks; }); });
  stop.Cancel();
  t.join();
  EXPECT_EQ(ticks, 0);
}

}  // namespace
}  // namespace kestru::nettest
