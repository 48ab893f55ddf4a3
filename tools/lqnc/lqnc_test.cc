#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "launcher/controllergrpc/controllergrpc.pb.h"
#include "tools/lqnc/console.h"
#include "tools/lqnc/options.h"
#include "tools/lqnc/render.h"
#include "tools/lqnc/scenario.h"
#include "tools/lqnc/stats.h"

namespace kestru::lqnc {
namespace {

namespace cg = controllergrpc;

TEST(Options, CommandLines) {
  auto defaults = ParseOptions({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->ports, (std::vector<int>{50051, 50052, 50053}));
  EXPECT_EQ(defaults->address, "127.0.0.1");
  EXPECT_FALSE(defaults->scenario);

  auto given = ParseOptions(
      {"--port", "6000,0", "--port=7000", "--scenario=s.json", "-l=3", "--unknown", "x"});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->ports, (std::vector<int>{6000, 0, 7000}));
  EXPECT_EQ(given->scenario, "s.json");
  EXPECT_EQ(given->log_level, 3);
  EXPECT_EQ(given->ignored, (std::vector<std::string>{"--unknown", "x"}));

  const std::vector<std::vector<std::string>> bad = {{"--port"},        {"--port", "70000"},
                                                     {"--port", "12,"}, {"--port", "-1"},
                                                     {"-l=x"},          {"--scenario"}};
  for (const auto& args : bad) EXPECT_FALSE(ParseOptions(args)) << args[0];
}

TEST(Console, PrintedLinesNumberAndSize) {
  Print print{.stream = Stream::kStderr, .text = "line ${n} of ${n}", .repeat = 2, .length = 0};
  EXPECT_EQ(PrintedLine(print, 7), "line 7 of 7");
  print.length = 4;
  EXPECT_EQ(PrintedLine(print, 7), "line");
  print.text = "a";
  print.length = 1 << 20;
  const std::string long_line = PrintedLine(print, 1);
  EXPECT_EQ(long_line.size(), 1u << 20);
  EXPECT_EQ(long_line.substr(0, 3), "axx");
}

TEST(Scenario, RejectsWhatWouldOtherwiseBeIgnored) {
  const struct {
    const char* json;
    const char* error;  // part of the message
  } cases[] = {
      {"[", "not valid JSON"},
      {R"({"lisen": false})", "unknown member \"lisen\""},
      {R"({"methods": {"Int": {}}})", "unknown method \"Int\""},
      {R"({"methods": {"Init": {"code": "SUCESS"}}})", "unknown response code"},
      {R"({"methods": {"Init": {"response": {"Tokn": "x"}}}})", "no field \"Tokn\""},
      {R"({"methods": {"Init": {"response": {"Token": 5}}}})", "methods.Init.response"},
      {R"({"methods": {"Init": {"messages": []}}})", "only streams"},
      {R"({"methods": {"Init": []}})", "at least one reply"},
      {R"({"methods": {"Update": {"end": "later"}}})", "expected \"hold\""},
      {R"({"methods": {"Update": {"end": {"code": "BROKEN"}}}})", "unknown gRPC status code"},
      {R"({"methods": {"Init": {"delayMs": -1}}})", "must not be negative"},
      {R"({"methods": {"Stop": {"notify": [{"response": {"Typ": 1}}]}}})", "no field \"Typ\""},
      {R"({"timeline": [{"stdout": "a", "exit": 1}]})", "give one of"},
      {R"({"stats": {"intervalMs": 0}})", "must be positive"},
  };
  for (const auto& c : cases) {
    auto scenario = ParseScenario(c.json);
    ASSERT_FALSE(scenario) << c.json;
    EXPECT_NE(scenario.error().find(c.error), std::string::npos)
        << c.json << " gave: " << scenario.error();
  }
}

TEST(Scenario, ReadsRepliesInCallOrder) {
  auto scenario = ParseScenario(R"({
    "methods": {
      "Init": [{"delayMs": 3000}, {"status": {"code": 14, "message": "m"}}, {"code": 3000}],
      "StreamNotification": {"messages": [{"afterMs": 5, "repeat": 3, "code": "ERROR"}], "end": "close"},
      "Launch": {"exit": 9, "notify": [{"afterMs": 20, "response": {"Type": "DATA_LOG"}}]}
    },
    "timeline": [{"afterMs": 10, "stderr": "x", "repeat": 250}, {"exit": 3}]
  })");
  ASSERT_TRUE(scenario) << scenario.error();
  const MethodPlan& init = *scenario->Plan("Init");
  EXPECT_EQ(init.ForCall(0).delay, Millis(3000));
  ASSERT_TRUE(init.ForCall(1).status);
  EXPECT_EQ(init.ForCall(1).status->code, grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(init.ForCall(2).code, 3000);
  EXPECT_EQ(init.ForCall(9).code, 3000);  // the last reply repeats
  const Reply& stream = scenario->Plan("StreamNotification")->ForCall(0);
  ASSERT_EQ(stream.messages.size(), 1u);
  EXPECT_EQ(stream.messages[0].repeat, 3);
  EXPECT_EQ(stream.messages[0].code, 0);
  EXPECT_EQ(stream.end, StreamEnd::kClose);
  EXPECT_EQ(scenario->Plan("Launch")->ForCall(0).exit_code, 9);
  EXPECT_EQ(scenario->Plan("Stop"), nullptr);
  ASSERT_EQ(scenario->timeline.size(), 2u);
  EXPECT_EQ(scenario->timeline[0].print->repeat, 250);
  EXPECT_EQ(scenario->timeline[1].exit_code, 3);
}

TEST(Scenario, DefaultScenarioLoads) {
  auto scenario = LoadScenario(LQNC_DEFAULT_SCENARIO);
  ASSERT_TRUE(scenario) << scenario.error();
  EXPECT_EQ(scenario->name, "default");
  EXPECT_NE(scenario->Plan("Launch"), nullptr);
}

TEST(ApplyFields, OverlaysNamedFieldsOnly) {
  cg::InitResponse response;
  response.mutable_response()->set_code(cg::SUCCESS);
  response.set_token("built-in");
  response.mutable_appdata()->set_deviceid("dev");
  auto applied = ApplyFields(nlohmann::json::parse(R"({
      "Token": "t-${DeviceID}-${Unknown}",
      "Response": null,
      "Settings": {"ReferLanguage": "de", "ProxyPort": 8080}})"),
                             Variables{{"DeviceID", "d1"}}, response);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(response.token(), "t-d1-${Unknown}");
  EXPECT_FALSE(response.has_response());            // null clears
  EXPECT_EQ(response.appdata().deviceid(), "dev");  // not named: kept
  EXPECT_EQ(response.settings().referlanguage(), "de");

  // Explicit zero values replace built-in ones, and 64-bit numbers stay exact.
  cg::GameSessionCountersResponse counters;
  counters.mutable_totals()->set_inoctets(5);
  ASSERT_TRUE(ApplyFields(
      nlohmann::json::parse(R"({"Totals": {"OutOctets": 18446744073709551615}})"), {}, counters));
  EXPECT_EQ(counters.totals().inoctets(), 0u);
  EXPECT_EQ(counters.totals().outoctets(), std::numeric_limits<std::uint64_t>::max());

  cg::StreamNotificationResponse n;
  ASSERT_TRUE(ApplyFields(nlohmann::json::parse(R"({"Type": 99})"), {}, n));
  EXPECT_EQ(static_cast<int>(n.type()), 99);  // unlisted numbers pass
}

TEST(RedactedText, HidesTokensAndPasswords) {
  cg::UploadLogFileRequest upload;
  upload.set_url("https://logs.example/");
  upload.set_password("hunter2");
  upload.set_token("secret-token");
  const std::string text = RedactedText(upload);
  EXPECT_NE(text.find("logs.example"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
}

class StatsModelTest : public ::testing::Test {
 protected:
  StatsModel model_{StatsParams{}};
  Clock::time_point start_ = Clock::time_point(std::chrono::seconds(1'700'000'000));
};

TEST_F(StatsModelTest, WindowHoldsTheLastMinutesOfSamples) {
  const auto now = start_ + std::chrono::seconds(600);  // 601 samples so far
  const cg::WindowedStatsResponse w = model_.Window(start_, now, 2);
  ASSERT_EQ(w.metrics_size(), 120);
  EXPECT_EQ(w.windowsize().seconds(), 120);
  EXPECT_EQ(w.metrics(119).timestamp().seconds(), 1'700'000'600);
  EXPECT_EQ(w.metrics(0).timestamp().seconds(), 1'700'000'481);
  int counted = 0;
  for (const auto& [name, count] : w.totals().kestruclasscounts()) counted += count;
  EXPECT_EQ(counted, 120);
  EXPECT_GT(w.meanrates().inbitspersecond(), 0u);

  // A young session has fewer samples; warm-up samples carry no data.
  const cg::WindowedStatsResponse young = model_.Window(start_, start_, 2);
  ASSERT_EQ(young.metrics_size(), 1);
  EXPECT_EQ(young.metrics(0).kestru().class_(), "no data");
  EXPECT_TRUE(young.metrics(0).newconnection());
}

TEST_F(StatsModelTest, SamplesAreRealisticAndRepeatable) {
  std::set<std::string> classes;
  std::uint64_t last_in = 0;
  for (std::uint64_t i = 0; i < 2000; ++i) {
    const cg::NSCPOutputMetric m = model_.Sample(start_, i);
    classes.insert(m.direct().class_());
    classes.insert(m.kestru().class_());
    EXPECT_GE(m.counters().inoctets(), last_in) << i;
    last_in = m.counters().inoctets();
    ASSERT_EQ(m.multipathmetric_size(), 1);
    EXPECT_EQ(m.multipathmetric(0).routertts_size(), m.multipathmetric(0).routenames_size() + 1);
    if (m.kestru().class_() == "normal") {
      EXPECT_GT(m.kestru().rtt(), 15);
      EXPECT_LT(m.kestru().rtt(), 50);
    }
  }
  EXPECT_EQ(classes, (std::set<std::string>{"normal", "spike", "lost", "estimate", "no data"}));
  EXPECT_EQ(model_.Sample(start_, 77).SerializeAsString(),
            model_.Sample(start_, 77).SerializeAsString());
  EXPECT_EQ(model_.Sample(start_, 0).chains(), R"(["fra-1" "ams-2"])");
}

}  // namespace
}  // namespace kestru::lqnc
