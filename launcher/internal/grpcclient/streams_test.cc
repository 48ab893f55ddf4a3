// The statistics, update and installed-games streams: their guards, what
// reaches the page, and every way they end.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "launcher/internal/grpcclient/test_support.h"
#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::grpcclient::testing {
namespace {

using namespace std::chrono_literals;

std::string WithMethods(std::string_view methods) {
  return R"({"name": "test", "methods": )" + std::string(methods) + "}";
}

std::string StatsInfo(int code, std::string_view result_msg) {
  return Canonical(
      R"({"type":"info","msg":"Streamed windowed stats starting asynchronously","result":)" +
      std::to_string(code) + R"(,"resultMsg":")" + std::string(result_msg) + "\"}");
}

const std::string kStopped = Canonical(
    R"({"type":"info","msg":"Streamed windowed stats sopped","result":1,"resultMsg":"SUCCESS"})");

// A statistics event reduced to "stats <display>: <sample seconds, 'none' for
// a sample without time, 'null' for an absent one>"; other entries as they are.
std::string Brief(const std::string& entry) {
  if (!entry.starts_with("{")) return entry;
  const nlohmann::json e = nlohmann::json::parse(entry);
  if (e["type"] != "streamwindowedstats") return entry;
  std::string text = "stats " + e["display"].get<std::string>() + ":";
  for (const auto& m : e["metrics"]) {
    if (m.is_null()) {
      text += " null";
    } else if (m["Timestamp"].is_null()) {
      text += " none";
    } else {
      text += " " + std::to_string(m["Timestamp"]["Seconds"].get<std::int64_t>());
    }
  }
  return text;
}

std::vector<std::string> Briefs(const Journal& journal) {
  std::vector<std::string> out;
  for (const std::string& e : journal.Entries()) out.push_back(Brief(e));
  return out;
}

// Samples at whole seconds since the epoch; "-" is a sample without time.
std::string Window(std::initializer_list<const char*> samples, const char* code = "SUCCESS") {
  std::string metrics;
  for (const char* s : samples) {
    if (!metrics.empty()) metrics += ",";
    metrics += std::string(s) == "-"
                   ? R"({"Quality": 1})"
                   : std::string(R"({"Timestamp": "1970-01-01T00:00:)") + s + R"(Z"})";
  }
  return std::string(R"({"code": ")") + code +
         R"(", "response": {"Display": "kestru", "Metrics": [)" + metrics + "]}}";
}

std::string StatsPlan(const std::string& end) {
  return R"({"StreamWindowedStats": [{"generate": false, "end": )" + end + R"(, "messages": [)" +
         Window({"05", "06"}) + "," + Window({"05", "06"}) + "," + Window({"06", "07", "08"}) +
         "," + Window({}) + "," + Window({"09", "-"}) + "," + Window({"08", "-", "10"}, "ERROR") +
         R"(]}, {"generate": false, "end": "hold"}]})";
}

// Connects and gives the client a current game session.
std::unique_ptr<Connected> InSession(std::string_view methods) {
  auto c = Connected::To(WithMethods(methods));
  if (!c) return nullptr;
  c->client->LaunchGame({.appMetaId = "app-1", .deviceId = "d"});
  if (!c->journal.WaitFor(3)) return nullptr;
  c->journal.Clear();
  return c;
}

void WaitForLog(const Connected& c, std::string_view message) {
  testsupport::Eventually([&] { return c.LogCount(message) != 0; });
}

TEST(StatsStreamTest, FullStreamSendsEveryWindowWhole) {
  auto c = InSession(StatsPlan(R"("close")"));
  ASSERT_TRUE(c);
  c->client->StreamWindowedStats(2);
  ASSERT_TRUE(c->journal.WaitFor(7));
  WaitForLog(*c, "streamWindowedStats ended by controller");
  EXPECT_EQ(Briefs(c->journal),
            (std::vector<std::string>{StatsInfo(1, "SUCCESS"), "stats kestru: 5 6",
                                      "stats kestru: 5 6", "stats kestru: 6 7 8", "stats kestru:",
                                      "stats kestru: 9 none", "stats kestru: 8 none 10"}));
  EXPECT_TRUE(c->lqnc->WaitForOutput(
      R"(rpc StreamWindowedStats request {GameSessionID: "gs-0001" WindowSizeMinutes: 2})"));
  const auto ended = c->logs->Find("streamWindowedStats ended by controller");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(*logging::AttrValue(ended[0], "received"), "6");

  // Ended by the controller: a new start opens a new stream, Stop ends it.
  c->journal.Clear();
  c->client->StreamWindowedStats(2);
  ASSERT_TRUE(c->lqnc->WaitForOutput("rpc StreamWindowedStats request", 2));
  c->client->Stop(false);
  EXPECT_EQ(c->journal.Entries(), (std::vector<std::string>{StatsInfo(1, "SUCCESS"), kStopped}));
  EXPECT_EQ(c->LogCount("streamWindowedStats stopped"), 1u);
}

TEST(StatsStreamTest, LatestStreamSendsEachSampleOnceAndAlone) {
  auto c = InSession(StatsPlan(R"("close")"));
  ASSERT_TRUE(c);
  c->client->StreamLatestWindowedStats(2);
  WaitForLog(*c, "streamLatestWindowedStats ended by controller");
  c->client->WaitForTasks();
  EXPECT_EQ(Briefs(c->journal),
            (std::vector<std::string>{StatsInfo(1, "SUCCESS"), "stats kestru: 6", "stats kestru: 7",
                                      "stats kestru: 8", "stats kestru: null", "stats kestru: none",
                                      "stats kestru: 10"}));
}

TEST(StatsStreamTest, RefusalsAndTheirOrder) {
  {
    // No session yet.
    auto c = Connected::To(R"({"name": "idle"})");
    ASSERT_TRUE(c);
    c->client->StreamWindowedStats(1);
    c->client->StreamLatestWindowedStats(1);
    EXPECT_EQ(
        c->journal.Entries(),
        (std::vector<std::string>{
            StatsInfo(30007, "QUANDRELERRORCODESTREAMWINDOWSSTATSGAMESESSIONIDISEMPTY"),
            StatsInfo(30010, "QUANDRELERRORCODESTREAMLATESTWINDOWSSTATSGAMESESSIONIDISEMPTY")}));
  }
  {
    // No device: reported before the missing session.
    auto c = Connected::To(WithMethods(R"({"Init": {"response": {"AppData": {"DeviceID": ""}}}})"));
    ASSERT_TRUE(c);
    c->client->StreamWindowedStats(1);
    c->client->StreamLatestWindowedStats(1);
    EXPECT_EQ(c->journal.Entries(),
              (std::vector<std::string>{
                  StatsInfo(30006, "QUANDRELERRORCODESTREAMWINDOWSSTATSDEVICEIDISEMPTY"),
                  StatsInfo(30009, "QUANDRELERRORCODESTREAMLATESTWINDOWSSTATSDEVICEIDISEMPTY")}));
  }
  {
    // Already running; each stream guards itself; stopping frees both.
    auto c = InSession(R"({"StreamWindowedStats": {"generate": false, "end": "hold"}})");
    ASSERT_TRUE(c);
    c->client->StreamWindowedStats(1);
    c->client->StreamWindowedStats(1);
    c->client->StreamLatestWindowedStats(1);
    c->client->StreamLatestWindowedStats(1);
    c->client->StopPingStats();
    c->client->StreamLatestWindowedStats(1);
    EXPECT_EQ(c->journal.Entries(),
              (std::vector<std::string>{
                  StatsInfo(1, "SUCCESS"),
                  StatsInfo(30005, "QUANDRELERRORCODESTREAMWINDOWSSTATSISRUNNING"),
                  StatsInfo(1, "SUCCESS"),
                  StatsInfo(30008, "QUANDRELERRORCODESTREAMLATESTWINDOWSSTATSISRUNNING"), kStopped,
                  StatsInfo(1, "SUCCESS")}));
    EXPECT_EQ(c->LogCount("streamWindowedStats stopped"), 1u);
    EXPECT_EQ(c->LogCount("streamLatestWindowedStats stopped"), 1u);
  }
}

TEST(StatsStreamTest, StopWithNothingRunningStillReports) {
  auto c = Connected::To(R"({"name": "idle"})");
  ASSERT_TRUE(c);
  c->client->StopPingStats();
  EXPECT_EQ(c->journal.Entries(), (std::vector<std::string>{kStopped}));
}

TEST(StatsStreamTest, ConcurrentStartsOpenOneStreamAndStopStopsIt) {
  auto c = InSession(R"({"StreamWindowedStats": {"generate": false, "end": "hold"}})");
  ASSERT_TRUE(c);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    c->journal.Clear();
    std::vector<std::jthread> starters;
    for (int i = 0; i < 8; ++i) starters.emplace_back([&] { c->client->StreamWindowedStats(1); });
    starters.clear();
    c->client->StopPingStats();
    const auto entries = c->journal.Entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), StatsInfo(1, "SUCCESS")), 1);
    EXPECT_EQ(std::count(entries.begin(), entries.end(),
                         StatsInfo(30005, "QUANDRELERRORCODESTREAMWINDOWSSTATSISRUNNING")),
              7);
    EXPECT_EQ(entries.back(), kStopped);
    EXPECT_EQ(c->LogCount("streamWindowedStats stopped"), static_cast<std::size_t>(round + 1));
  }
}

TEST(StatsStreamTest, FailuresAreOnlyLoggedAndFreeTheStream) {
  const struct {
    const char* name;
    const char* plan;
    const char* log;
  } cases[] = {
      {"fails to open", R"({"status": {"code": "UNAVAILABLE"}})", "streamWindowedStats failed"},
      {"fails midway",
       R"({"generate": false, "messages": [{"response": {}}], "end": {"code": "INTERNAL"}})",
       "streamWindowedStats stream error"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = InSession(std::string(R"({"StreamWindowedStats": )") + k.plan + "}");
    ASSERT_TRUE(c);
    c->client->StreamWindowedStats(1);
    WaitForLog(*c, k.log);
    EXPECT_EQ(c->LogCount(k.log), 1u);
    c->client->WaitForTasks();
    c->client->StreamWindowedStats(1);  // free again
    c->client->WaitForTasks();
    const auto entries = c->journal.Entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), StatsInfo(1, "SUCCESS")), 2);
  }
}

TEST(StatsStreamTest, SessionStopNotificationEndsBothStreams) {
  auto c = InSession(R"({
      "StreamWindowedStats": {"generate": false, "end": "hold"},
      "Stop": {"notify": [{"afterMs": 100, "response": {"Type": "GAME_SESSION_STOPPED",
          "GameSessionStopData": {"GameSessionID": "gs-other"}}}]}})");
  ASSERT_TRUE(c);
  c->client->GetNotifications();
  ASSERT_TRUE(c->lqnc->WaitForOutput("rpc StreamNotification request"));
  c->client->StreamWindowedStats(1);
  c->client->StreamLatestWindowedStats(1);
  c->client->StopGame();
  WaitForLog(*c, "streamWindowedStats stopped");
  WaitForLog(*c, "streamLatestWindowedStats stopped");
  EXPECT_EQ(c->LogCount("streamWindowedStats stopped"), 1u);
  EXPECT_EQ(c->LogCount("streamLatestWindowedStats stopped"), 1u);
  EXPECT_EQ(c->client->GameSessionID(), "");
  c->client->GetGameSessionCounters();
  EXPECT_TRUE(
      c->lqnc->WaitForOutput(R"(rpc GameSessionCounters request {GameSessionID: "gs-0001"})"));
}

TEST(UpdateStreamTest, OneStreamReadingUntilAFailureCode) {
  auto c = Connected::To(WithMethods(R"({"Update": {"messages": [
      {"afterMs": 300, "response": {"StatsType": "PERCENTAGE", "DownloadedStats": 10}},
      {"code": "ERROR", "response": {"StatsType": "PERCENTAGE", "DownloadedStats": 50}},
      {"response": {"StatsType": "BYTES", "DownloadedStats": 9000000000}}]}})"));
  ASSERT_TRUE(c);
  c->client->StreamUpdate();
  c->client->StreamUpdate();  // refused silently
  c->client->WaitForTasks();
  const std::string progress =
      Canonical(R"({"type":"updateprogress","StatsType":1,"DownloadedStats":10})");
  EXPECT_EQ(c->journal.Entries(), (std::vector<std::string>{progress}));
  const std::string out = c->lqnc->Stdout();
  EXPECT_EQ(out.find("rpc Update request"), out.rfind("rpc Update request"));

  c->client->StreamUpdate();  // free again once the first ended
  c->client->WaitForTasks();
  EXPECT_EQ(c->journal.Entries(), (std::vector<std::string>{progress, progress}));
}

TEST(UpdateStreamTest, StopEndsARunningUpdate) {
  auto c = Connected::To(WithMethods(R"({"Update": {"end": "hold", "messages": [
      {"response": {"StatsType": "BYTES", "DownloadedStats": 9000000000}}]}})"));
  ASSERT_TRUE(c);
  c->client->StreamUpdate();
  ASSERT_TRUE(c->journal.WaitFor(1));
  c->client->Stop(false);
  c->client->WaitForTasks();
  EXPECT_EQ(
      c->journal.Entries(),
      (std::vector<std::string>{
          Canonical(R"({"type":"updateprogress","StatsType":2,"DownloadedStats":9000000000})"),
          kStopped}));
  EXPECT_EQ(c->LogCount("streamUpdate failed"), 0u);
}

TEST(InstalledGamesStreamTest, ProgressUntilAFailureCodeAndNamesRemembered) {
  auto c = Connected::To(WithMethods(R"({"StreamUpdateInstalledGames": {"messages": [
      {"response": {"Percentage": 10}},
      {"response": {"Percentage": 50, "Found": true, "AppData": {"AppMetaID": "app-7", "AppMetaName": "Seven"}}},
      {"code": "STREAM_UPDATE_INSTALLED_GAMES_IS_RUNNING", "response": {"Percentage": 60}},
      {"response": {"Percentage": 70}}]}})"));
  ASSERT_TRUE(c);
  c->client->StreamUpdateInstalledGames();
  c->client->WaitForTasks();
  c->client->LaunchGame({.appMetaId = "app-7", .deviceId = "d"});
  c->client->WaitForTasks();
  const auto entries = c->journal.Entries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(
      entries[0],
      Canonical(R"({"type":"updateinstalledgame","percentage":10,"game":null,"found":false})"));
  EXPECT_EQ(entries[1],
            Canonical(R"({"type":"updateinstalledgame","percentage":50,"found":true,"game":{
      "AppMetaID":"app-7","ConfigID":"","AppMetaCoverURL":"","Name":"","AllowAutoStart":false,
      "AppMetaName":"Seven","DefaultAutoHook":false,"IsEQ":false,"ConfigName":""}})"));
  EXPECT_EQ(entries[3], "observer:SessionStarted(gs-0001,Seven)");
  EXPECT_TRUE(c->lqnc->WaitForOutput(
      R"(rpc StreamUpdateInstalledGames request {DeviceID: "lqnc-dev-0001"})"));
}

TEST(InstalledGamesStreamTest, SecondStartRefusedUntilLoadedNotificationEndsIt) {
  auto c = Connected::To(WithMethods(R"({
      "StreamUpdateInstalledGames": {"end": "hold", "messages": [{"response": {"Percentage": 10}}]},
      "StreamNotification": {"messages": [{"afterMs": 300, "response": {"Type": "INSTALLED_GAME_LOADED"}}]}})"));
  ASSERT_TRUE(c);
  c->client->StreamUpdateInstalledGames();
  ASSERT_TRUE(c->journal.WaitFor(1));
  c->client->StreamUpdateInstalledGames();  // refused silently
  c->client->GetNotifications();
  ASSERT_TRUE(c->lqnc->WaitForOutput("rpc StreamUpdateInstalledGames cancelled by the client"));
  const auto entries = c->journal.Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[3], Canonical(R"({"type":"installedgames","games":[]})"));
  // Free again.
  testsupport::Eventually(
      [&] {
        c->client->StreamUpdateInstalledGames();
        return c->journal.Entries().size() > 4;
      },
      20s, 10ms);
  ASSERT_TRUE(c->journal.WaitFor(5));
  EXPECT_TRUE(c->lqnc->WaitForOutput("rpc StreamUpdateInstalledGames request", 2));
  c->client->Stop(false);
}

}  // namespace
}  // namespace kestru::grpcclient::testing
