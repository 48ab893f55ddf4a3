#include "launcher/feed/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestru::feed {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

Time At(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  return Time(seconds(unix_seconds) + nanoseconds(nanos));
}

Route RouteWith(double mean_rtt, std::int64_t samples, std::int64_t score) {
  Route r;
  r.meanRtt = mean_rtt;
  r.samples = samples;
  r.score = score;
  return r;
}

TEST(ConnectionScoreTest, FollowsTheFormulaWithClampingAndRounding) {
  struct Case {
    double rtt, jitter, loss, spikes;
    std::int64_t want;
  } cases[] = {
      {40, 5, 0, 0, 88},     // 87.5 rounds away from zero
      {500, 0, 0, 0, 0},     // clamped at 0
      {0, 0, 0, 0, 100},     // best case
      {-100, 0, 0, 0, 100},  // clamped at 100
      {20, 0, 2, 3, 79},     // 100 - 5 - 10 - 6
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionScore(c.rtt, c.jitter, c.loss, c.spikes), c.want)
        << c.rtt << " " << c.jitter << " " << c.loss << " " << c.spikes;
  }
}

TEST(ConnectionScoreTest, NonFiniteInputsScoreZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(ConnectionScore(nan, 0, 0, 0), 0);
  EXPECT_EQ(ConnectionScore(inf, 0, 0, 0), 0);
  EXPECT_EQ(ConnectionScore(0, 0, 0, -inf), 100);
}

TEST(BuildRouteTest, LossPercentCountsNoDataButTheScoreDoesNot) {
  const Route r = BuildRoute("normal", {.normal = 90, .spike = 6, .lost = 4, .noData = 100}, 31, 2,
                             20, 30, 80, 4);
  EXPECT_EQ(r.samples, 100);
  EXPECT_DOUBLE_EQ(r.lossPct, 2);
  EXPECT_EQ(r.spikes, 6);
  EXPECT_EQ(r.lost, 4);
  // 100 - 0.25 * (30 + 8) - 5 * 4 - 2 * 6 = 58.5
  EXPECT_EQ(r.score, 59);
  EXPECT_EQ(r.className, "normal");
  EXPECT_EQ(r.rtt, 31);
  EXPECT_EQ(r.minRtt, 20);
  EXPECT_EQ(r.maxRtt, 80);
  EXPECT_EQ(r.meanJitter, 4);
}

TEST(BuildRouteTest, NoSamplesGivesZeroShares) {
  const Route r = BuildRoute("no data", {}, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(r.samples, 0);
  EXPECT_EQ(r.lossPct, 0);
  EXPECT_EQ(r.score, 100);
  const Route only_no_data = BuildRoute("no data", {.noData = 5}, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(only_no_data.lossPct, 0);
}

TEST(BuildImprovementTest, NeedsBothRoutesAndAPositiveDirectMean) {
  EXPECT_FALSE(BuildImprovement(std::nullopt, RouteWith(50, 30, 80)).improvement);
  EXPECT_FALSE(BuildImprovement(RouteWith(50, 30, 80), std::nullopt).improvement);
  const auto zero = BuildImprovement(RouteWith(50, 30, 80), RouteWith(0, 30, 80));
  EXPECT_FALSE(zero.improvement);
  EXPECT_FALSE(zero.scored);
  const auto nan = BuildImprovement(RouteWith(50, 30, 80),
                                    RouteWith(std::numeric_limits<double>::quiet_NaN(), 30, 80));
  EXPECT_FALSE(nan.improvement);
}

TEST(BuildImprovementTest, ComputesTruncatedPercentages) {
  Route proxy = RouteWith(30.9, 40, 90);
  proxy.meanJitter = 2;
  proxy.spikes = 1;
  proxy.lost = 3;
  Route direct = RouteWith(45.7, 40, 60);
  direct.meanJitter = 3;
  direct.spikes = 4;
  direct.lost = 2;
  const auto r = BuildImprovement(proxy, direct);
  ASSERT_TRUE(r.improvement);
  EXPECT_TRUE(r.scored);
  EXPECT_EQ(r.improvement->rtt, 33);     // (45 - 30) / 45 = 33.3
  EXPECT_EQ(r.improvement->jitter, 33);  // (3 - 2) / 3
  EXPECT_EQ(r.improvement->spikes, 75);  // (4 - 1) / 4
  EXPECT_EQ(r.improvement->loss, -50);   // (2 - 3) / 2, toward zero
  EXPECT_EQ(r.improvement->score, 50);   // (90 - 60) / 60, higher is better
}

TEST(BuildImprovementTest, EdgeCases) {
  // A direct mean of 0.9 is above 0, but truncates to 0: "rtt" is 0.
  const auto small = BuildImprovement(RouteWith(0.5, 30, 80), RouteWith(0.9, 30, 80));
  ASSERT_TRUE(small.improvement);
  EXPECT_EQ(small.improvement->rtt, 0);

  // 19 proxy samples: not scored and no score figure; the rest is computed.
  Route proxy = RouteWith(20, 19, 90);
  Route direct = RouteWith(40, 50, 60);
  direct.spikes = 2;
  const auto unscored = BuildImprovement(proxy, direct);
  ASSERT_TRUE(unscored.improvement);
  EXPECT_FALSE(unscored.scored);
  EXPECT_EQ(unscored.improvement->score, 0);
  EXPECT_EQ(unscored.improvement->rtt, 50);
  EXPECT_EQ(unscored.improvement->spikes, 100);
  EXPECT_EQ(unscored.improvement->loss, 0);  // direct lost nothing

  // Scored, but a direct score of 0 leaves the score figure at 0.
  const auto zero_score = BuildImprovement(RouteWith(20, 30, 50), RouteWith(40, 30, 0));
  EXPECT_TRUE(zero_score.scored);
  EXPECT_EQ(zero_score.improvement->score, 0);
}

TEST(TimeTest, FormatsUtcWithTheFractionOnlyWhenPresent) {
  EXPECT_EQ(FormatTime(At(1741936502, 47'000'000)), "2025-03-14T07:15:02.047Z");
  EXPECT_EQ(FormatTime(At(1741936502)), "2025-03-14T07:15:02Z");
  EXPECT_EQ(FormatTime(At(0, 1)), "1970-01-01T00:00:00.000000001Z");
  EXPECT_EQ(FormatTime(At(951782400)), "2000-02-29T00:00:00Z");
  EXPECT_EQ(UnixSeconds(At(1741936502, 999'999'999)), 1741936502);
  EXPECT_EQ(UnixSeconds(At(-1, 500'000'000)), -1);
}

TEST(HistorySampleOfTest, OnlyForActiveSnapshotsWithATime) {
  Snapshot s;
  s.state = "active";
  EXPECT_FALSE(HistorySampleOf(s));  // no time
  s.ts = At(100, 900'000'000);
  s.proxy = Route{.rtt = 25, .className = "normal"};
  s.direct = Route{.rtt = 40, .className = "no data"};
  auto h = HistorySampleOf(s);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->t, 100);
  EXPECT_EQ(h->proxy, 25);
  EXPECT_EQ(h->direct, std::nullopt);  // "no data" carries no usable time
  EXPECT_EQ(h->proxyClass, "normal");
  EXPECT_EQ(h->directClass, "no data");

  s.direct.reset();
  s.proxy->rtt = 0;
  h = HistorySampleOf(s);
  EXPECT_EQ(h->proxy, std::nullopt);
  EXPECT_EQ(h->directClass, "");

  s.state = "connecting";
  EXPECT_FALSE(HistorySampleOf(s));
}

TEST(NormalizeTest, FillsVersionStateAndDisplay) {
  Snapshot s;
  s.v = 7;
  Normalize(s);
  EXPECT_EQ(s.v, 1);
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.display, "none");
  s.state = "active";
  s.display = "both";
  Normalize(s);
  EXPECT_EQ(s.state, "active");
  EXPECT_EQ(s.display, "both");
}

TEST(JsonTest, IdleSnapshotHasEveryKeyInOrderAndEmptyLists) {
  Snapshot s;
  s.seq = 2;
  Normalize(s);
  EXPECT_EQ(ToJson(s),
            R"({"v":1,"seq":2,"state":"idle","ts":null,"session":null,"display":"none",)"
            R"("proxy":null,"direct":null,"improvement":null,"scored":false,"quality":null,)"
            R"("multipath":false,"paths":[],"rates":null,"totals":null})");
}

TEST(JsonTest, ActiveSnapshotWritesNestedRecordsInOrder) {
  Snapshot s;
  s.seq = 18446744073709551615ull;
  s.state = "active";
  s.ts = At(1741936502, 47'000'000);
  s.session = Session{"gs-1", "Game <One>", At(1741936500)};
  s.display = "both";
  s.proxy = BuildRoute("normal", {.normal = 20}, 25.5, 1.25, 20, 25, 31, 1.5);
  s.improvement = Improvement{1, 2, 3, 4, 5};
  s.scored = true;
  s.quality = 0.75;
  s.multipath = true;
  s.paths = {Path{{"fra-1", "ams-2"}, {1.5, 2, 3}}, Path{{"x"}, {}}};
  s.rates = Rates{1, 2, 3, 4};
  s.totals = Totals{10, 20};
  EXPECT_EQ(
      ToJson(s),
      R"({"v":1,"seq":18446744073709551615,"state":"active","ts":"2025-03-14T07:15:02.047Z",)"
      R"("session":{"id":"gs-1","game":"Game \u003cOne\u003e","startedAt":"2025-03-14T07:15:00Z"},)"
      R"("display":"both","proxy":{"rtt":25.5,"jitter":1.25,"class":"normal","meanRtt":25,)"
      R"("minRtt":20,"maxRtt":31,"meanJitter":1.5,"samples":20,"spikes":0,"lost":0,"lossPct":0,)"
      R"("score":93},"direct":null,"improvement":{"rtt":1,"jitter":2,"spikes":3,"loss":4,)"
      R"("score":5},"scored":true,"quality":0.75,"multipath":true,"paths":[{"nodes":["fra-1",)"
      R"("ams-2"],"legRtts":[1.5,2,3]},{"nodes":["x"],"legRtts":[]}],"rates":{"inBps":1,)"
      R"("outBps":2,"inPps":3,"outPps":4},"totals":{"inBytes":10,"outBytes":20}})");
}

TEST(JsonTest, NonFiniteNumbersAreWrittenAsNull) {
  Snapshot s;
  s.quality = std::numeric_limits<double>::quiet_NaN();
  const std::string json = ToJson(s);
  EXPECT_NE(json.find(R"("quality":null)"), std::string::npos) << json;
}

TEST(JsonTest, HistoryLeavesOutEmptyClasses) {
  History h;
  h.window = 120;
  h.samples = {HistorySample{5, 12.5, std::nullopt, "normal", ""},
               HistorySample{6, std::nullopt, 40, "", "spike"}};
  EXPECT_EQ(ToJson(h),
            R"({"v":1,"window":120,"samples":[{"t":5,"proxy":12.5,"direct":null,)"
            R"("proxyClass":"normal"},{"t":6,"proxy":null,"direct":40,"directClass":"spike"}]})");
  EXPECT_EQ(ToJson(History{}), R"({"v":1,"window":0,"samples":[]})");
}

TEST(JsonTest, Hello) {
  EXPECT_EQ(ToJson(Hello{"overlayfeed", 1, "quandrel/1.2.3"}),
            R"({"service":"overlayfeed","protocol":1,"server":"quandrel/1.2.3"})");
}

}  // namespace
}  // namespace kestru::feed
