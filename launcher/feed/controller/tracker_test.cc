#include "launcher/feed/controller/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "launcher/internal/ctx/tasks.h"
#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::feed::controller {
namespace {

namespace cg = ::controllergrpc;
using std::chrono::milliseconds;
using std::chrono::seconds;

Time At(std::int64_t s) { return Time(seconds(s)); }

cg::WindowedStatsResponse Window(std::int64_t ts, float proxy_rtt) {
  cg::WindowedStatsResponse w;
  auto* m = w.add_metrics();
  m->mutable_timestamp()->set_seconds(ts);
  m->mutable_kestru()->set_rtt(proxy_rtt);
  m->mutable_kestru()->set_class_("normal");
  w.mutable_totals()->set_kestrumeanrtt(proxy_rtt);
  return w;
}

cg::StreamNotificationResponse Notice(cg::NotificationType type) {
  cg::StreamNotificationResponse n;
  n.set_type(type);
  n.mutable_response()->set_code(cg::SUCCESS);
  return n;
}

class TrackerTest : public ::testing::Test {
 protected:
  feed::Snapshot Current() { return server_.Current(); }
  std::uint64_t Seq() { return server_.Current().seq; }

  Server server_{"test"};
  Time now_ = At(1000);
  Tracker tracker_{server_, [this] { return now_; }};
};

TEST_F(TrackerTest, SessionStartAndNameCompletion) {
  tracker_.SessionStarted("", "ignored");
  EXPECT_EQ(Seq(), 1u);

  tracker_.SessionStarted("A", "");
  EXPECT_EQ(Seq(), 2u);
  EXPECT_EQ(Current().state, "connecting");
  EXPECT_EQ(Current().session, (Session{"A", "", At(1000)}));

  now_ = At(2000);
  // While the name is unknown every start of the session sets it and
  // publishes, an empty name included; the start time stays.
  tracker_.SessionStarted("A", "");
  EXPECT_EQ(Seq(), 3u);
  EXPECT_EQ(Current().session, (Session{"A", "", At(1000)}));
  tracker_.SessionStarted("A", "Skyline Arena");
  EXPECT_EQ(Seq(), 4u);
  EXPECT_EQ(Current().session, (Session{"A", "Skyline Arena", At(1000)}));
  tracker_.SessionStarted("A", "Other");  // a known name stays
  EXPECT_EQ(Seq(), 4u);

  tracker_.SessionStarted("B", "Harbor");
  EXPECT_EQ(Current().session, (Session{"B", "Harbor", At(2000)}));
}

TEST_F(TrackerTest, SessionStopMatchesTheTrackedIdOrAnyWhenEmpty) {
  tracker_.SessionStopped("");  // nothing tracked: nothing published
  EXPECT_EQ(Seq(), 1u);
  tracker_.SessionStarted("A", "");
  tracker_.SessionStopped("B");
  EXPECT_EQ(tracker_.SessionId(), "A");
  EXPECT_EQ(Seq(), 2u);
  tracker_.SessionStopped("");
  EXPECT_EQ(tracker_.SessionId(), "");
  EXPECT_EQ(Current().state, "idle");
  EXPECT_FALSE(Current().session);
  tracker_.SessionStarted("C", "");
  tracker_.SessionStopped("C");
  EXPECT_EQ(Current().state, "idle");
}

TEST_F(TrackerTest, NotificationsDriveTheSession) {
  auto detected = Notice(cg::AUTO_DETECTION_STARTED);
  detected.mutable_autodetectiondata()->set_gamesessionid("auto-1");
  detected.mutable_autodetectiondata()->set_name("Drift Legends");
  tracker_.Notification(detected);
  EXPECT_EQ(Current().session->game, "Drift Legends");

  auto main = Notice(cg::MAIN_CONNECTION_ESTABLISHED);
  main.mutable_mainconnectiondata()->add_proxies("fra-1");
  main.mutable_mainconnectiondata()->add_proxies("ams-2");
  tracker_.Notification(main);
  feed::Snapshot s = Current();
  EXPECT_EQ(s.state, "connecting");
  ASSERT_EQ(s.paths.size(), 1u);
  EXPECT_EQ(s.paths[0].nodes, (std::vector<std::string>{"fra-1", "ams-2"}));

  // Statistics with a chain of their own take precedence over the proxies.
  auto window = Window(5000, 30);
  window.mutable_metrics(0)->set_chains(R"("par-1")");
  tracker_.WindowedStats("auto-1", window);
  EXPECT_EQ(Current().paths[0].nodes, (std::vector<std::string>{"par-1"}));

  auto failed = Notice(cg::GAME_SESSION_STOPPED);
  failed.mutable_gamesessionstopdata()->set_gamesessionid("auto-1");
  failed.mutable_response()->set_code(cg::ERROR);
  tracker_.Notification(failed);
  EXPECT_EQ(tracker_.SessionId(), "auto-1");

  auto stopped = Notice(cg::GAME_SESSION_STOPPED);
  stopped.mutable_gamesessionstopdata()->set_gamesessionid("auto-1");
  tracker_.Notification(stopped);
  EXPECT_EQ(tracker_.SessionId(), "");

  const auto seq = Seq();
  tracker_.Notification(main);  // no session: nothing to attach the route to
  tracker_.Notification(Notice(cg::DATA_LOG));
  EXPECT_EQ(Seq(), seq);
}

TEST_F(TrackerTest, WindowsAndCountersForOtherSessionsOrWithFailuresAreDropped) {
  tracker_.SessionStarted("A", "");
  const auto seq = Seq();
  tracker_.WindowedStats("B", Window(5000, 30));
  auto failed = Window(5000, 30);
  failed.mutable_response()->set_code(cg::ERROR_NO_DATA);
  tracker_.WindowedStats("A", failed);
  cg::GameSessionCountersResponse no_totals;
  tracker_.Counters("A", no_totals);
  cg::GameSessionCountersResponse other;
  other.mutable_totals()->set_inoctets(5);
  tracker_.Counters("B", other);
  EXPECT_EQ(Seq(), seq);
  EXPECT_EQ(Current().state, "connecting");
}

TEST_F(TrackerTest, AcceptedWindowAndCountersPublishActiveSnapshotsWithHistory) {
  tracker_.SessionStarted("A", "Game");
  auto window = Window(4999, 28);
  *window.add_metrics() = Window(5000, 30).metrics(0);  // the newest sample is last
  tracker_.WindowedStats("A", window);
  feed::Snapshot s = Current();
  EXPECT_EQ(s.state, "active");
  EXPECT_EQ(s.session->id, "A");
  EXPECT_EQ(s.proxy->rtt, 30);
  EXPECT_FALSE(s.totals);
  EXPECT_EQ(server_.History().samples.size(), 2u);

  cg::GameSessionCountersResponse counters;
  counters.mutable_response()->set_code(cg::SUCCESS);
  counters.mutable_totals()->set_inoctets(1000);
  counters.mutable_totals()->set_outoctets(200);
  tracker_.Counters("A", counters);
  s = Current();
  EXPECT_EQ(s.totals, (Totals{1000, 200}));
  EXPECT_EQ(s.state, "active");  // the window is kept
}

// A stream that hands out its messages and then ends with `status`.
class FakeReader : public grpc::ClientReaderInterface<cg::WindowedStatsResponse> {
 public:
  FakeReader(std::deque<cg::WindowedStatsResponse> messages, grpc::Status status)
      : messages_(std::move(messages)), status_(std::move(status)) {}
  bool Read(cg::WindowedStatsResponse* out) override {
    if (messages_.empty()) return false;
    *out = std::move(messages_.front());
    messages_.pop_front();
    return true;
  }
  bool NextMessageSize(std::uint32_t* size) override {
    *size = 0;
    return !messages_.empty();
  }
  void WaitForInitialMetadata() override {}
  grpc::Status Finish() override { return status_; }

 private:
  std::deque<cg::WindowedStatsResponse> messages_;
  grpc::Status status_;
};

// Each stream attempt takes the next scripted outcome (or fails once the
// script is used up); counters always fail.
class FakeStats : public StatsClient {
 public:
  struct Attempt {
    std::deque<cg::WindowedStatsResponse> messages;
    grpc::Status status;
  };
  std::deque<Attempt> script;
  std::atomic<int> streams = 0;
  std::atomic<int> counters = 0;
  std::string lastSession;
  int lastWindow = 0;

  std::unique_ptr<grpc::ClientReaderInterface<cg::WindowedStatsResponse>> StreamWindowedStats(
      grpc::ClientContext*, const cg::WindowedStatsRequest& request) override {
    ++streams;
    lastSession = request.gamesessionid();
    lastWindow = request.windowsizeminutes();
    Attempt a{{}, grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused")};
    if (!script.empty()) {
      a = std::move(script.front());
      script.pop_front();
    }
    return std::make_unique<FakeReader>(std::move(a.messages), a.status);
  }
  grpc::Status GameSessionCounters(grpc::ClientContext*, const cg::GameSessionCountersRequest&,
                                   cg::GameSessionCountersResponse*) override {
    ++counters;
    return NotConnected();  // as the live client without a connection
  }
};

TEST_F(TrackerTest, RunBacksOffWhileAttemptsFailAndResetsAfterData) {
  tracker_.SessionStarted("A", "");
  FakeStats stats;
  const grpc::Status refused(grpc::StatusCode::UNAVAILABLE, "connection refused");
  stats.script.push_back({{}, refused});
  stats.script.push_back({{}, refused});
  stats.script.push_back({{Window(5000, 30)}, grpc::Status::OK});  // data, normal end
  // ... then everything fails.
  ctx::Scope scope(ctx::Context::Background());
  std::vector<milliseconds> pauses;
  std::mutex errors_mu;
  std::vector<std::string> errors;
  RunOptions options;
  options.onError = [&](std::string_view op, const std::string& err) {
    std::lock_guard lock(errors_mu);
    errors.push_back(std::string(op) + ": " + err);
  };
  options.pause = [&](const ctx::Context&, milliseconds d) {
    pauses.push_back(d);
    if (pauses.size() == 9) scope.Cancel();
    return pauses.size() < 9;
  };
  const ctx::Cause why = tracker_.Run(scope.context(), stats, "A", options);
  EXPECT_EQ(why, ctx::Cause::kCanceled);

  using S = seconds;
  const std::vector<milliseconds> want = {S(1), S(2), S(1), S(2), S(4), S(8), S(15), S(15), S(15)};
  EXPECT_EQ(pauses, want);
  EXPECT_EQ(stats.lastSession, "A");
  EXPECT_EQ(stats.lastWindow, 2);
  EXPECT_EQ(Current().state, "active");

  std::lock_guard lock(errors_mu);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(std::count(errors.begin(), errors.end(),
                       "StreamWindowedStats: rpc error: code = Unavailable desc = connection "
                       "refused"),
            8);  // every attempt but the one that ended normally
}

TEST_F(TrackerTest, CountersRunAtOnceAndOnTheirInterval) {
  FakeStats stats;
  ctx::Scope scope(ctx::Context::Background());
  RunOptions options;
  options.countersInterval = milliseconds(20);
  options.pause = [](const ctx::Context& c, milliseconds) {
    return ctx::Sleep(c, milliseconds(10));
  };
  std::atomic<int> counter_errors = 0;
  options.onError = [&](std::string_view op, const std::string& err) {
    if (op == "GameSessionCounters" &&
        err == "not connected to the controller") {  // as it is, no gRPC status text
      ++counter_errors;
    }
  };
  std::thread run([&] { tracker_.Run(scope.context(), stats, "A", options); });
  testsupport::Eventually([&] { return counter_errors >= 3; });
  scope.Cancel();
  run.join();
  EXPECT_GE(stats.counters, 3);
  EXPECT_GE(counter_errors, 3);
}

}  // namespace
}  // namespace kestru::feed::controller
