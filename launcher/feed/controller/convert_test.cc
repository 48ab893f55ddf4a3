#include "launcher/feed/controller/convert.h"

#include <gtest/gtest.h>

namespace kestru::feed::controller {
namespace {

namespace cg = ::controllergrpc;

cg::NSCPOutputMetric Sample(std::int64_t seconds, float proxy_rtt, const char* proxy_class,
                            float direct_rtt, const char* direct_class) {
  cg::NSCPOutputMetric m;
  m.mutable_timestamp()->set_seconds(seconds);
  m.mutable_timestamp()->set_nanos(250'000'000);
  m.mutable_kestru()->set_rtt(proxy_rtt);
  m.mutable_kestru()->set_class_(proxy_class);
  m.mutable_kestru()->set_jitter(1.5f);
  m.mutable_direct()->set_rtt(direct_rtt);
  m.mutable_direct()->set_class_(direct_class);
  m.mutable_direct()->set_jitter(4);
  m.set_quality(0.5f);
  return m;
}

cg::WindowedStatsResponse Window() {
  cg::WindowedStatsResponse w;
  *w.add_metrics() = Sample(1741936500, 30, "normal", 50, "normal");
  *w.add_metrics() = Sample(1741936501, 31, "normal", 48, "spike");
  auto& t = *w.mutable_totals();
  (*t.mutable_kestruclasscounts())["normal"] = 38;
  (*t.mutable_kestruclasscounts())["spike"] = 2;
  (*t.mutable_kestruclasscounts())["odd"] = 9;
  t.set_kestruminrtt(29);
  t.set_kestrumeanrtt(31);
  t.set_kestrumaxrtt(60);
  t.set_kestrumeanjitter(1.5f);
  (*t.mutable_directclasscounts())["normal"] = 30;
  (*t.mutable_directclasscounts())["lost"] = 4;
  (*t.mutable_directclasscounts())["no data"] = 6;
  t.set_directminrtt(45);
  t.set_directmeanrtt(48);
  t.set_directmaxrtt(140);
  t.set_directmeanjitter(4);
  auto& r = *w.mutable_meanrates();
  r.set_inbitspersecond(1200000);
  r.set_outbitspersecond(400000);
  r.set_inpacketspersecond(940);
  r.set_outpacketspersecond(310);
  return w;
}

TEST(SnapshotTest, WithoutSamplesTheSessionIsConnecting) {
  const cg::WindowedStatsResponse* windows[] = {nullptr,
                                                &cg::WindowedStatsResponse::default_instance()};
  for (const auto* w : windows) {
    const feed::Snapshot s = Snapshot(w);
    EXPECT_EQ(s.state, "connecting");
    EXPECT_EQ(s.display, "none");
    EXPECT_FALSE(s.proxy);
    EXPECT_FALSE(s.quality);
    EXPECT_TRUE(s.paths.empty());
  }
}

TEST(SnapshotTest, BuildsBothRoutesFromTheNewestSampleAndTheTotals) {
  cg::WindowedStatsResponse w = Window();
  w.mutable_metrics(1)->set_chains(R"(["fra-1","ams-2"])");
  const feed::Snapshot s = Snapshot(&w);
  EXPECT_EQ(s.state, "active");
  EXPECT_EQ(s.display, "both");
  ASSERT_TRUE(s.ts);
  EXPECT_EQ(FormatTime(*s.ts), "2025-03-14T07:15:01.25Z");

  ASSERT_TRUE(s.proxy);
  EXPECT_EQ(s.proxy->rtt, 31);
  EXPECT_EQ(s.proxy->className, "normal");
  EXPECT_EQ(s.proxy->jitter, 1.5);
  EXPECT_EQ(s.proxy->minRtt, 29);
  EXPECT_EQ(s.proxy->maxRtt, 60);
  EXPECT_EQ(s.proxy->samples, 40);  // unknown classes are not counted
  EXPECT_EQ(s.proxy->spikes, 2);

  ASSERT_TRUE(s.direct);
  EXPECT_EQ(s.direct->className, "spike");
  EXPECT_EQ(s.direct->rtt, 48);
  EXPECT_EQ(s.direct->samples, 34);
  EXPECT_EQ(s.direct->lost, 4);
  EXPECT_DOUBLE_EQ(s.direct->lossPct, 10);  // 4 of 40, "no data" included

  ASSERT_TRUE(s.improvement);
  EXPECT_TRUE(s.scored);
  EXPECT_EQ(s.improvement->rtt, 35);  // (48 - 31) / 48
  EXPECT_EQ(s.improvement->loss, 100);

  EXPECT_EQ(s.quality, 0.5);
  EXPECT_FALSE(s.multipath);
  ASSERT_EQ(s.paths.size(), 1u);
  EXPECT_EQ(s.paths[0].nodes, (std::vector<std::string>{"fra-1", "ams-2"}));
  ASSERT_TRUE(s.rates);
  EXPECT_EQ(*s.rates, (Rates{1200000, 400000, 940, 310}));
  EXPECT_FALSE(s.session);
  EXPECT_FALSE(s.totals);
}

TEST(SnapshotTest, DirectRouteNeedsAPositiveDirectMean) {
  cg::WindowedStatsResponse w = Window();
  w.mutable_totals()->set_directmeanrtt(0);
  const feed::Snapshot s = Snapshot(&w);
  EXPECT_TRUE(s.proxy);
  EXPECT_FALSE(s.direct);
  EXPECT_FALSE(s.improvement);
  EXPECT_FALSE(s.scored);

  w.clear_totals();
  const feed::Snapshot bare = Snapshot(&w);
  ASSERT_TRUE(bare.proxy);  // always present in an active snapshot
  EXPECT_EQ(bare.proxy->meanRtt, 0);
  EXPECT_FALSE(bare.direct);
}

TEST(SnapshotTest, NewestSampleWithoutProxySampleGivesNoData) {
  cg::WindowedStatsResponse w = Window();
  w.mutable_metrics(1)->clear_kestru();
  const feed::Snapshot s = Snapshot(&w);
  EXPECT_EQ(s.proxy->className, "no data");
  EXPECT_EQ(s.proxy->rtt, 0);
  EXPECT_EQ(s.proxy->meanRtt, 31);
  const auto history = History(&w);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].proxy, std::nullopt);
  EXPECT_EQ(history[1].proxyClass, "no data");
}

TEST(SnapshotTest, DisplayTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"none", "none"}, {"direct", "direct"}, {"kestru", "proxy"},
      {"both", "both"}, {"", "both"},         {"Kestru", "both"},
  };
  cg::WindowedStatsResponse w = Window();
  for (const auto& [given, want] : cases) {
    w.set_display(given);
    EXPECT_EQ(Snapshot(&w).display, want) << given;
  }
}

TEST(HistoryTest, OnePointPerTimedSample) {
  cg::WindowedStatsResponse w = Window();
  w.mutable_metrics(0)->mutable_direct()->set_class_("no data");
  cg::NSCPOutputMetric untimed = Sample(0, 1, "normal", 1, "normal");
  untimed.clear_timestamp();
  *w.add_metrics() = untimed;
  cg::NSCPOutputMetric bare;
  bare.mutable_timestamp()->set_seconds(1741936502);
  *w.add_metrics() = bare;

  const auto h = History(&w);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].t, 1741936500);
  EXPECT_EQ(h[0].proxy, 30);
  EXPECT_EQ(h[0].direct, std::nullopt);  // "no data"
  EXPECT_EQ(h[0].directClass, "no data");
  EXPECT_EQ(h[1].direct, 48);
  EXPECT_EQ(h[1].directClass, "spike");
  EXPECT_EQ(h[2].proxy, std::nullopt);
  EXPECT_EQ(h[2].proxyClass, "no data");
  EXPECT_TRUE(History(nullptr).empty());
}

TEST(PathsTest, MultipathEntriesComeFirst) {
  cg::NSCPOutputMetric m;
  m.set_chains(R"("ignored")");
  auto* a = m.add_multipathmetric();
  a->add_routenames("a1");
  a->add_routenames("a2");
  for (float rtt : {1.f, 2.f, 3.f}) a->add_routertts(rtt);
  m.add_multipathmetric()->add_routertts(5);  // no names: skipped
  auto* b = m.add_multipathmetric();
  for (const char* n : {"b1", "b2", "b3"}) b->add_routenames(n);
  for (float rtt : {1.f, 2.f, 3.f}) b->add_routertts(rtt);  // n legs, not n + 1

  const auto paths = Paths(&m);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].nodes, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(paths[0].legRtts, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(paths[1].nodes, (std::vector<std::string>{"b1", "b2", "b3"}));
  EXPECT_TRUE(paths[1].legRtts.empty());
}

TEST(PathsTest, ChainTextFallback) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"(direct -> "fra-1" -> "ams 2" -> game)", {"fra-1", "ams 2"}},
      {"fra-1 -> ams-2", {}},
      {"", {}},
      {R"(""abc")", {"abc"}},  // an empty pair's closing quote opens the next
      {R"("a""b")", {"a", "b"}},
      {R"("unterminated)", {}},
  };
  for (const auto& [chains, want] : cases) {
    cg::NSCPOutputMetric m;
    m.set_chains(chains);
    const auto paths = Paths(&m);
    if (want.empty()) {
      EXPECT_TRUE(paths.empty()) << chains;
    } else {
      ASSERT_EQ(paths.size(), 1u) << chains;
      EXPECT_EQ(paths[0].nodes, want) << chains;
      EXPECT_TRUE(paths[0].legRtts.empty());
    }
  }
  EXPECT_TRUE(Paths(nullptr).empty());
}

TEST(TimeOfTest, ClampsTimesOutsideTheRange) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(253402300799);  // 9999-12-31
  EXPECT_GT(UnixSeconds(TimeOf(ts)), 9'000'000'000);
  ts.set_seconds(5);
  ts.set_nanos(7);
  EXPECT_EQ(TimeOf(ts).time_since_epoch().count(), 5'000'000'007);
}

}  // namespace
}  // namespace kestru::feed::controller
