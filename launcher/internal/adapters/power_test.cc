#include "launcher/internal/adapters/power.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "launcher/internal/adapters/fake_system_testing.h"

namespace kestru::adapters {
namespace {

Adapter withPower(std::string kind, std::string wifiMode, std::optional<bool> eee) {
  Adapter a;
  a.kind = std::move(kind);
  a.power = AdapterPower{std::move(wifiMode), eee, {}, {}};
  return a;
}

TEST(PlanPowerChange, ChecksInOrder) {
  const Adapter wifiMedium = withPower("wifi", "medium", {});
  const Adapter wifiOff = withPower("wifi", "off", {});
  const Adapter wifiUnknown = withPower("wifi", "", {});
  const Adapter ethEee = withPower("ethernet", "", true);
  const Adapter ethNoEee = withPower("ethernet", "", std::nullopt);
  Adapter noPower;
  noPower.kind = "wifi";
  const Adapter cellular = withPower("cellular", "", {});

  struct Case {
    const Adapter* adapter;
    bool on;
    std::string_view mode;
    std::string action, resultMode;
    int code;
    std::string message;
  };
  const std::string onlyOn = "mode is only for turning power saving on: low, medium or max";
  const std::string badMode = "mode must be low, medium or max";
  const std::string unknown = "this adapter's power settings are unknown";
  const Case cases[] = {
      // Mode checks come before anything about the adapter.
      {&noPower, false, "low", "none", "", 24000, onlyOn},
      {&noPower, true, "off", "none", "", 24000, onlyOn},
      {&cellular, false, "high", "none", "", 24000, onlyOn},
      {&noPower, true, "high", "none", "", 24000, badMode},
      {&noPower, true, "", "none", "", 24009, unknown},
      {&cellular, true, "low", "none", "", 24009,
       "only Wi-Fi and Ethernet adapters have these settings"},
      {&wifiUnknown, true, "", "none", "", 24009, unknown},
      {&wifiMedium, true, "", "none", "", 24000, "mode is needed to turn Wi-Fi power saving on"},
      {&wifiOff, false, "", "none", "off", 1, ""},
      {&wifiMedium, false, "", "changed", "off", 1, ""},
      {&wifiMedium, true, "medium", "none", "medium", 1, ""},
      {&wifiOff, true, "max", "changed", "max", 1, ""},
      {&ethEee, false, "", "opened-settings", "", 1, ""},
      {&ethEee, true, "low", "none", "", 1, ""},
      {&ethNoEee, false, "", "none", "", 1, ""},
  };
  for (const auto& c : cases) {
    const PowerPlan p = planPowerChange(*c.adapter, c.on, c.mode);
    const std::string label =
        c.adapter->kind + " on=" + std::to_string(c.on) + " mode=" + std::string(c.mode);
    EXPECT_EQ(p.result.code, c.code) << label;
    EXPECT_EQ(p.result.message, c.message) << label;
    if (c.code == 1) {
      EXPECT_EQ(p.action, c.action) << label;
      EXPECT_EQ(p.mode, c.resultMode) << label;
    }
  }
}

constexpr std::string_view kPlan = "381b4222-f694-41f0-9685-ff5bb260df2e";

std::string planFixture(std::string_view extra) {
  return fmt::format(
      R"({{"power": {{"activeScheme": "{}", "plans": {{"{}": {{"ac": 1, "dc": 2}}}}{}}}}})", kPlan,
      kPlan, extra);
}

TEST(SetWiFiPlanMode, OrderOfChecksAndWriteBack) {
  using W = FakeSystem::Write;
  struct Case {
    std::string fixture;
    bool onBattery;
    int code;
    std::string message, previous;
    std::vector<W> writes;
    std::uint32_t acAfter, dcAfter;
  };
  const Case cases[] = {
      {R"({"power": {}})", false, 24009, "the active power plan couldn't be read", "", {}, 0, 0},
      {fmt::format(R"({{"power": {{"activeScheme": "{}"}}}})", kPlan),
       false,
       24009,
       "this power plan has no Wi-Fi power saving setting",
       "",
       {},
       0,
       0},
      {planFixture(""), true, 1, "", "medium", {{true, 3}}, 1, 3},
      {planFixture(""), false, 1, "", "low", {{false, 3}}, 3, 2},
      // Refused write: the previous mode is written back, access denied
      // stays its own code.
      {planFixture(R"(, "writeStatus": 5)"),
       false,
       24005,
       "power plan not changed: Access is denied.",
       "low",
       {{false, 3}, {false, 1}},
       1,
       2},
      // Stored but not applied: the stored value is rolled back.
      {planFixture(R"(, "applyStatus": 31)"),
       true,
       24009,
       "power plan not changed: status 31",
       "medium",
       {{true, 3}, {true, 2}},
       1,
       2},
      {planFixture(R"(, "ignoreWrites": true)"),
       false,
       24009,
       R"(power plan still reads "low" after the change)",
       "low",
       {{false, 3}},
       1,
       2},
  };
  for (const auto& c : cases) {
    FakeSystem sys(c.fixture);
    const PlanChange r = setWiFiPlanMode(sys, "max", c.onBattery);
    EXPECT_EQ(r.result.code, c.code) << c.fixture;
    EXPECT_EQ(r.result.message, c.message) << c.fixture;
    EXPECT_EQ(r.previous, c.previous) << c.fixture;
    EXPECT_EQ(sys.writes, c.writes) << c.fixture;
    if (c.code != 24009 || !c.previous.empty()) {
      EXPECT_EQ(sys.sim.readWiFiIndex(std::string(kPlan), false).value_or(99), c.acAfter);
      EXPECT_EQ(sys.sim.readWiFiIndex(std::string(kPlan), true).value_or(99), c.dcAfter);
    }
  }
}

// A Wi-Fi adapter, an Ethernet adapter with EEE on and one without its class
// key's device id, a cellular one.
constexpr std::string_view kAdapterRegistry = R"(
  "registry": {
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}\\0001": {
      "NetCfgInstanceId": "{00000001-0000-0000-0000-000000000000}", "*EEE": "1",
      "DeviceInstanceID": "PCI\\VEN_8086&DEV_15B8\\3&11583659&0&FE"},
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}\\0001\\Ndi\\params\\*EEE": {},
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}\\0002": {
      "NetCfgInstanceId": "{00000002-0000-0000-0000-000000000000}", "*EEE": "1"},
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}\\0002\\Ndi\\params\\*EEE": {}
  })";

class SetAdapterPowerSavingTest : public ::testing::Test {
 protected:
  void load(std::string_view power, std::string_view programs = "{}") {
    sys_ = std::make_unique<FakeSystem>(
        fmt::format(R"({{{}, "power": {}, "programs": {}}})", kAdapterRegistry, power, programs));
    auto mk = [](std::uint32_t i, std::string name, std::uint32_t type) {
      NetAdapter a;
      a.index = i;
      a.guid = fmt::format("{{0000000{}-0000-0000-0000-000000000000}}", i);
      a.friendlyName = std::move(name);
      a.description = "NIC";
      a.ifType = type;
      a.up = true;
      return a;
    };
    sys_->list = std::vector<NetAdapter>{
        mk(1, "Ethernet", iftype::kEthernet), mk(2, "Ethernet 2", iftype::kEthernet),
        mk(3, "Wi-Fi", iftype::kWiFi), mk(4, "Cell", iftype::kMobileGsm)};
  }
  SetPowerResult call(const std::string& name, bool on, const std::string& mode) {
    return SetAdapterPowerSaving(net_, *sys_, name, on, mode);
  }

  std::atomic<bool> inSession_{false};
  nettest::Service net_{nettest::ServiceDeps{.inSession = [this] { return inSession_.load(); }}};
  std::unique_ptr<FakeSystem> sys_;
};

const std::string kPlanOnBattery = fmt::format(
    R"({{"onBattery": true, "activeScheme": "{}", "plans": {{"{}": {{"ac": 0, "dc": 1}}}}}})",
    kPlan, kPlan);

TEST_F(SetAdapterPowerSavingTest, WiFiChangesThePlanForThePowerSource) {
  load(kPlanOnBattery);
  auto r = call("Wi-Fi", true, "medium");
  EXPECT_EQ(r.ToJson().Dump(),
            R"({"action":"changed","wifiMode":"medium","previousMode":"low","code":1})");
  EXPECT_EQ(sys_->writes, (std::vector<FakeSystem::Write>{{true, 2}}));
  EXPECT_EQ(sys_->sim.readWiFiIndex(std::string(kPlan), false), 0u);

  // Already what was asked: nothing is written.
  sys_->writes.clear();
  r = call("Wi-Fi", true, "medium");
  EXPECT_EQ(r.ToJson().Dump(), R"({"action":"none","wifiMode":"medium","code":1})");
  EXPECT_TRUE(sys_->writes.empty());
}

TEST_F(SetAdapterPowerSavingTest, FailedWriteKeepsThePlan) {
  load(fmt::format(R"({{"activeScheme": "{}", "plans": {{"{}": {{"ac": 2}}}}, "writeStatus": 5}})",
                   kPlan, kPlan));
  const auto r = call("Wi-Fi", false, "");
  EXPECT_EQ(
      r.ToJson().Dump(),
      R"({"action":"none","wifiMode":"medium","code":24005,"message":"power plan not changed: Access is denied."})");
  EXPECT_EQ(sys_->sim.readWiFiIndex(std::string(kPlan), false), 2u);
}

TEST_F(SetAdapterPowerSavingTest, EthernetOpensSettingsWhenEEEDiffers) {
  load(kPlanOnBattery);
  EXPECT_EQ(call("Ethernet", true, "").ToJson().Dump(), R"({"action":"none","code":1})");
  EXPECT_TRUE(sys_->sim.started().empty());

  EXPECT_EQ(call("Ethernet", false, "").ToJson().Dump(),
            R"({"action":"opened-settings","code":1})");
  EXPECT_EQ(call("Ethernet 2", false, "").ToJson().Dump(),
            R"({"action":"opened-settings","code":1})");
  EXPECT_EQ(sys_->sim.started(),
            (std::vector<StartedProgram>{
                {"C:\\Windows\\System32\\rundll32.exe",
                 {"devmgr.dll,DeviceProperties_RunDLL", "/DeviceID",
                  "PCI\\VEN_8086&DEV_15B8\\3&11583659&0&FE"}},
                {"C:\\Windows\\System32\\mmc.exe", {"C:\\Windows\\System32\\devmgmt.msc"}}}));

  load(kPlanOnBattery, R"({"startError": "no such program"})");
  EXPECT_EQ(
      call("Ethernet", false, "").ToJson().Dump(),
      R"({"action":"none","code":24009,"message":"adapter settings couldn't be opened: no such program"})");
}

TEST_F(SetAdapterPowerSavingTest, RefusalsAndUnknownAdapters) {
  load(kPlanOnBattery);
  EXPECT_EQ(call("Cell", true, "low").result.code, nettest::kUnsupported);
  EXPECT_EQ(call("Nope", true, "low").ToJson().Dump(),
            R"({"action":"none","code":24000,"message":"no adapter with that name is up"})");
  sys_->list = std::unexpected(std::string("broken"));
  EXPECT_EQ(call("Wi-Fi", true, "low").result.code, nettest::kUnavailable);

  load(kPlanOnBattery);
  inSession_ = true;
  EXPECT_EQ(call("Wi-Fi", true, "max").result.code, nettest::kInSession);
  EXPECT_TRUE(sys_->writes.empty());
}

// A log that fails as the change is noted: the change has been made, the
// run throws, and the next run is admitted all the same.
TEST_F(SetAdapterPowerSavingTest, RunThatThrowsLeavesTheKindFree) {
  class FailingSink final : public logging::RecordSink {
   public:
    void Write(const logging::Record& record) override {
      if (record.message.find("power saving changed") != std::string::npos) {
        throw std::runtime_error("log gone");
      }
    }
  };
  nettest::Service net{nettest::ServiceDeps{
      .log = logging::Logger(std::make_shared<FailingSink>(), logging::Level::kInfo)}};
  load(kPlanOnBattery);
  EXPECT_THROW(SetAdapterPowerSaving(net, *sys_, "Wi-Fi", true, "medium"), std::runtime_error);
  EXPECT_EQ(SetAdapterPowerSaving(net, *sys_, "Nope", true, "low").result.code, nettest::kInvalid);
}

}  // namespace
}  // namespace kestru::adapters
