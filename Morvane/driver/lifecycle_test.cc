// Load and unload with the filtering engine's listing, a failed load at every
// step, and the transitions between inactive and active.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "Morvane/driver/keys.h"
#include "Morvane/driver/locks.h"
#include "Morvane/driver/registration.h"
#include "Morvane/driver/testing.h"

namespace kestru::morvane {
namespace sim {
void PrintTo(const StepCall& call, std::ostream* os) { *os << StepCallText(call); }
}  // namespace sim
namespace {

using namespace testing;
using sim::GuidText;

int CountTrace(const sim::Machine& machine, const std::string& line) {
  const auto traces = machine.Traces();
  return static_cast<int>(std::count(traces.begin(), traces.end(), line));
}

struct ExpectedObject {
  kp::GUID callout;
  const char* calloutName;
  const char* filterName;
  kp::GUID layer;
};

std::vector<ExpectedObject> ExpectedObjects() {
  return {
      {kRedirectCalloutV4Key, "Kestru Redirect Callout", "Kestru Redirect Filter IPv4",
       kp::LAYER_ALE_CONNECT_REDIRECT_V4},
      {kRedirectCalloutV6Key, "Kestru Redirect Callout", "Kestru Redirect Filter IPv6",
       kp::LAYER_ALE_CONNECT_REDIRECT_V6},
      {kDatagramCalloutKey, "Kestru Datagram Callout", "Kestru Datagram Filter",
       kp::LAYER_DATAGRAM_DATA_V4},
      {kInboundCalloutKey, "Kestru Datagram Inbound Callout", "Kestru Datagram Inbound Filter",
       kp::LAYER_INBOUND_IPPACKET_V4},
  };
}

void ExpectRegistered(const sim::EngineListing& listing) {
  const std::string provider = GuidText(kProviderKey);
  EXPECT_EQ(provider, "{A1DE2511-9381-4EE4-B195-D4DE5BD240E8}");
  ASSERT_EQ(listing.providers.size(), 1u);
  EXPECT_EQ(GuidText(listing.providers[0].key), provider);
  EXPECT_EQ(listing.providers[0].name, "Kestru Engine Provider");
  const auto expected = ExpectedObjects();
  ASSERT_EQ(listing.callouts.size(), expected.size());
  ASSERT_EQ(listing.filters.size(), expected.size());
  ASSERT_EQ(listing.kernelCallouts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].filterName);
    const sim::CalloutInfo& callout = listing.callouts[i];
    EXPECT_EQ(GuidText(callout.key), GuidText(expected[i].callout));
    EXPECT_EQ(callout.name, expected[i].calloutName);
    EXPECT_EQ(GuidText(callout.layer), GuidText(expected[i].layer));
    ASSERT_TRUE(callout.providerKey.has_value());
    EXPECT_EQ(GuidText(*callout.providerKey), provider);

    const sim::FilterInfo& filter = listing.filters[i];
    EXPECT_EQ(filter.name, expected[i].filterName);
    EXPECT_EQ(GuidText(filter.layer), GuidText(expected[i].layer));
    ASSERT_TRUE(filter.providerKey.has_value());
    EXPECT_EQ(GuidText(*filter.providerKey), provider);
    EXPECT_EQ(filter.action, kp::Action::kCalloutTerminating);
    EXPECT_EQ(static_cast<std::uint32_t>(filter.action), 0x5003u);
    EXPECT_EQ(GuidText(filter.calloutKey), GuidText(expected[i].callout));
    EXPECT_TRUE(filter.defaultSubLayer);
    EXPECT_TRUE(filter.weightEmpty);
    EXPECT_EQ(filter.conditions, 0u);
    EXPECT_EQ(filter.flags, 0u);

    EXPECT_EQ(GuidText(listing.kernelCallouts[i]), GuidText(expected[i].callout));
  }
  EXPECT_EQ(listing.injectionHandles, 1u);
  EXPECT_EQ(listing.redirectHandles, 1u);
  EXPECT_EQ(listing.sessions, 1u);
}

TEST(DriverLoad, RegistersEverythingAndUnloadRemovesIt) {
  sim::Machine machine;
  ASSERT_EQ(machine.Load(DriverEntry), kp::STATUS_SUCCESS);
  ExpectRegistered(machine.Listing());
  EXPECT_EQ(CountTrace(machine, "KesEngine: DriverEntry\n"), 1);
  EXPECT_EQ(CountTrace(machine, "KesEngine:MorvaneEvtDeviceAdd\n"), 1);
  EXPECT_EQ(CountTrace(machine, "KesEngine: KesEngineCtlDriverInit\n"), 1);
  EXPECT_EQ(CountTrace(machine, "KesCalloutNotify FWPS_CALLOUT_NOTIFY_ADD_FILTER\n"), 4);

  const std::optional<sim::DeviceInfo> device = machine.Device();
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->name, "\\Device\\Morvane");
  EXPECT_EQ(device->symbolicLink, "\\DosDevices\\Global\\Morvane");
  EXPECT_EQ(device->initSddl, "D:P(A;;GA;;;SY)(A;;GA;;;BA)");
  EXPECT_TRUE(device->exclusive);
  EXPECT_EQ(device->deviceType, 0x12u);
  EXPECT_TRUE(device->hasFileClose);
  EXPECT_FALSE(device->hasFileCreate);
  EXPECT_FALSE(device->hasFileCleanup);
  EXPECT_TRUE(device->passiveFileCallbacks);
  EXPECT_TRUE(device->defaultSequentialQueue);
  EXPECT_TRUE(device->finished);

  const sim::UnloadReport report = machine.Unload();
  EXPECT_TRUE(report.Clean()) << report.leaks;
  EXPECT_TRUE(machine.Listing().Empty());
  EXPECT_FALSE(machine.Device().has_value());
  EXPECT_EQ(CountTrace(machine, "KesEngine:KesEngineEvtDriverUnload\n"), 1);
  EXPECT_EQ(CountTrace(machine, "KesCalloutNotify FWPS_CALLOUT_NOTIFY_DELETE_FILTER\n"), 4);

  // Nothing persisted: the same keys register again.
  ASSERT_EQ(machine.Load(DriverEntry), kp::STATUS_SUCCESS);
  ExpectRegistered(machine.Listing());
  EXPECT_TRUE(machine.Unload().Clean());
}

// Only system and administrators may open the device; everyone may not.
TEST(DriverLoad, DeviceIsClosedToOrdinaryUsers) {
  sim::Machine machine;
  ASSERT_EQ(machine.Load(DriverEntry), kp::STATUS_SUCCESS);
  EXPECT_EQ(machine.Device()->sddl, "D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)");
  EXPECT_EQ(machine.Device()->sddl.find(";;;WD)"), std::string::npos);
}

TEST(DriverLoad, EngineNotRunningFailsTheLoadWithItsStatus) {
  sim::Machine machine;
  machine.SetEngineRunning(false);
  EXPECT_EQ(machine.Load(DriverEntry), sim::kEngineNotRunning);
  EXPECT_TRUE(machine.Listing().Empty());
  EXPECT_FALSE(machine.Device().has_value());
  EXPECT_EQ(machine.LeakReport(), "");
  EXPECT_TRUE(machine.Faults().empty());
}

// Every fallible call of a successful load, in order.
std::vector<sim::StepCall> LoadSteps() {
  sim::Machine machine;
  if (machine.Load(DriverEntry) != kp::STATUS_SUCCESS) return {};
  return machine.StepLog();
}

std::string StepCaseName(const ::testing::TestParamInfo<sim::StepCall>& info) {
  std::string name(sim::StepName(info.param.step));
  std::replace(name.begin(), name.end(), ' ', '_');
  std::replace(name.begin(), name.end(), '-', '_');
  return name + "_" + std::to_string(info.param.occurrence);
}

class FailedLoad : public ::testing::TestWithParam<sim::StepCall> {};

TEST_P(FailedLoad, LeavesNothingBehind) {
  const kp::NTSTATUS injected = kp::Status(0xC0001234);
  sim::Machine machine;
  machine.FailStep(GetParam().step, GetParam().occurrence, injected);

  const kp::NTSTATUS status = machine.Load(DriverEntry);

  if (GetParam().step == sim::Step::kControlDeviceInitAllocate) {
    EXPECT_EQ(status, kp::STATUS_INSUFFICIENT_RESOURCES);
  } else {
    EXPECT_EQ(status, injected);
  }
  EXPECT_FALSE(machine.Loaded());
  const sim::EngineListing listing = machine.Listing();
  EXPECT_TRUE(listing.Empty()) << listing.providers.size() << " providers, "
                               << listing.callouts.size() << " callouts, " << listing.filters.size()
                               << " filters, " << listing.kernelCallouts.size()
                               << " kernel callouts";
  EXPECT_FALSE(machine.Device().has_value());
  EXPECT_EQ(machine.LeakReport(), "");
  EXPECT_EQ(machine.Faults(), std::vector<std::string>{});

  // The failure was not permanent: a second load on the same machine works.
  ASSERT_EQ(machine.Load(DriverEntry), kp::STATUS_SUCCESS);
  ExpectRegistered(machine.Listing());
  EXPECT_TRUE(machine.Unload().Clean());
}

INSTANTIATE_TEST_SUITE_P(EveryStep, FailedLoad, ::testing::ValuesIn(LoadSteps()), StepCaseName);

TEST(DriverLoad, EveryRegistrationStepIsAStep) {
  const std::vector<sim::StepCall> steps = LoadSteps();
  auto count = [&](sim::Step step) {
    return std::count_if(steps.begin(), steps.end(),
                         [&](const sim::StepCall& c) { return c.step == step; });
  };
  EXPECT_EQ(count(sim::Step::kCalloutRegister), 4);
  EXPECT_EQ(count(sim::Step::kCalloutAdd), 4);
  EXPECT_EQ(count(sim::Step::kFilterAdd), 4);
  EXPECT_EQ(count(sim::Step::kEngineOpen), 1);
  EXPECT_EQ(steps.size(), 23u);
}

TEST(DriverLoad, BusyCalloutIsAskedAgainAtUnload) {
  sim::Machine machine;
  ASSERT_EQ(machine.Load(DriverEntry), kp::STATUS_SUCCESS);
  machine.FailStep(sim::Step::kCalloutUnregister, 0, kp::STATUS_DEVICE_BUSY);
  machine.FailStep(sim::Step::kCalloutUnregister, 1, kp::STATUS_DEVICE_BUSY);
  EXPECT_TRUE(machine.Unload().Clean());
  EXPECT_TRUE(machine.Listing().Empty());
}

TEST_F(DriverTest, StartStopAndStartAgain) {
  EXPECT_FALSE(Active());
  ASSERT_EQ(Start().status, kp::STATUS_SUCCESS);
  EXPECT_TRUE(Active());

  // A second start changes nothing, not even the configuration.
  ENGINE_CONFIG other = ValidConfig();
  other.ProxyProcessId = 7;
  EXPECT_EQ(Start(other).status, kp::STATUS_ALREADY_REGISTERED);
  EXPECT_EQ(State().Config.ProxyProcessId, 4242u);

  EXPECT_EQ(Call(IOCTL_ENGINE_STOP).status, kp::STATUS_SUCCESS);
  EXPECT_FALSE(Active());
  EXPECT_EQ(Call(IOCTL_ENGINE_STOP).status, kp::STATUS_SERVER_DISABLED);

  ASSERT_EQ(Start(other).status, kp::STATUS_SUCCESS);
  EXPECT_EQ(State().Config.ProxyProcessId, 7u);
  EXPECT_EQ(Call(IOCTL_ENGINE_GET_VERSION, {}, 4).output, WordsOf({334}));
}

TEST_F(DriverTest, StopKeepsTablesListsAndConfiguration) {
  const char16_t patterns[] = u"game.exe\0";
  const Bytes list = BytesOf(ProcessListWith(patterns, 10, 1));
  const Bytes rules = WordsOf({1, 4, 1, 0});
  ASSERT_EQ(Call(IOCTL_ENGINE_SET_PROCESS_LIST, list).status, kp::STATUS_SUCCESS);
  ASSERT_EQ(Start().status, kp::STATUS_SUCCESS);
  ASSERT_EQ(Call(IOCTL_ENGINE_SET_RULES, rules).status, kp::STATUS_SUCCESS);
  QueueRecord(5);

  ASSERT_EQ(Call(IOCTL_ENGINE_STOP).status, kp::STATUS_SUCCESS);
  EXPECT_EQ(BytesOf(State().ProcessList), list);
  EXPECT_NE(State().IncludeRules.Words, nullptr);
  EXPECT_EQ(State().Config.ProxyProcessId, 4242u);
  EXPECT_EQ(State().PendingCount.load(), 1u);
  EXPECT_EQ(RecordProcessId(Call(IOCTL_ENGINE_GET_CONNECTION, {}, 592)), 5u);
}

TEST_F(DriverTest, CloseStopsAndTheNextStartEmptiesTheTables) {
  ASSERT_EQ(Start().status, kp::STATUS_SUCCESS);
  QueueRecord(1);
  QueueRecord(2);
  FLOW_ENTRY* flow = FlowEntryAllocate();
  ASSERT_NE(flow, nullptr);
  FlowTableInsert(flow);

  // Exclusive: nobody else gets in while the handle is open.
  EXPECT_EQ(machine.Open(), kp::STATUS_SHARING_VIOLATION);
  machine.Close();
  EXPECT_FALSE(Active());
  EXPECT_EQ(CountTrace(machine, "KesEngine: KesEngineEvtFileClose\n"), 1);
  EXPECT_EQ(State().PendingCount.load(), 2u);
  EXPECT_EQ(State().FlowCount, 1u);

  ASSERT_EQ(machine.Open(), kp::STATUS_SUCCESS);
  EXPECT_EQ(Call(IOCTL_ENGINE_STOP).status, kp::STATUS_SERVER_DISABLED);
  ASSERT_EQ(Start().status, kp::STATUS_SUCCESS);
  EXPECT_EQ(State().PendingCount.load(), 0u);
  EXPECT_EQ(State().FlowCount, 0u);
  EXPECT_TRUE(machine.PoolInUse().empty());
}

TEST_F(DriverTest, DeletedFilterStopsRedirectionUntilTheNextStart) {
  ASSERT_EQ(Start().status, kp::STATUS_SUCCESS);
  const sim::EngineListing listing = machine.Listing();
  ASSERT_EQ(listing.filters.size(), 4u);

  ASSERT_EQ(machine.DeleteFilter(listing.filters[2].id), kp::STATUS_SUCCESS);
  EXPECT_FALSE(Active());
  EXPECT_EQ(CountTrace(machine, "KesCalloutNotify FWPS_CALLOUT_NOTIFY_DELETE_FILTER\n"), 1);
  EXPECT_EQ(Call(IOCTL_ENGINE_STOP).status, kp::STATUS_SERVER_DISABLED);

  ASSERT_EQ(Start().status, kp::STATUS_SUCCESS);
  EXPECT_TRUE(Active());
  EXPECT_EQ(machine.Listing().filters.size(), 3u);
}

TEST_F(DriverTest, UnloadFreesWhatTheTablesAndListsHold) {
  ASSERT_EQ(Start().status, kp::STATUS_SUCCESS);
  for (UINT32 i = 0; i < 3; ++i) QueueRecord(i);
  for (int i = 0; i < 2; ++i) FlowTableInsert(FlowEntryAllocate());
  ASSERT_EQ(Call(IOCTL_ENGINE_SET_RULES, WordsOf({1, 4, 1, 0})).status, kp::STATUS_SUCCESS);
  ASSERT_EQ(Call(IOCTL_ENGINE_SET_RULES, WordsOf({1, 4, 0, 0})).status, kp::STATUS_SUCCESS);
  EXPECT_FALSE(machine.PoolInUse().empty());

  const sim::UnloadReport report = machine.Unload();
  EXPECT_TRUE(report.Clean()) << report.leaks;
  EXPECT_TRUE(machine.Listing().Empty());
}

TEST_F(DriverTest, FlowTableKeepsAtMost999Entries) {
  for (UINT16 id = 1; id <= 1000; ++id) {
    FLOW_ENTRY* entry = FlowEntryAllocate();
    ASSERT_NE(entry, nullptr);
    entry->FlowId = id;
    FlowTableInsert(entry);
  }
  EXPECT_EQ(State().FlowCount, 999u);
  EXPECT_EQ(CountTrace(machine, "Removed!\n"), 1);
  const FLOW_ENTRY* oldest = MORVANE_CONTAINING_RECORD(State().FlowTable.Flink, FLOW_ENTRY, Link);
  EXPECT_EQ(oldest->FlowId, 2);
  EXPECT_EQ(machine.PoolInUse()[0].blocks, 999u);
}

TEST_F(DriverTest, ClassificationsReachTheCalloutsAndArePermitted) {
  ASSERT_EQ(Start().status, kp::STATUS_SUCCESS);
  kp::FWPS_INCOMING_VALUES values{};
  kp::FWPS_INCOMING_METADATA_VALUES metadata{};
  for (kp::UINT16 layer :
       {kp::LAYER_ID_ALE_CONNECT_REDIRECT_V4, kp::LAYER_ID_ALE_CONNECT_REDIRECT_V6,
        kp::LAYER_ID_DATAGRAM_DATA_V4, kp::LAYER_ID_INBOUND_IPPACKET_V4}) {
    values.LayerId = layer;
    const kp::FWPS_CLASSIFY_OUT out = machine.Classify(layer, values, metadata, nullptr);
    EXPECT_EQ(out.ActionType, kp::Action::kPermit) << layer;
    EXPECT_NE(out.FilterId, 0u) << layer;
  }
}

// Callouts run on other processors while control requests come in: what they
// queue is either collected, emptied by a start or freed at unload, and the
// rule blocks they read stay whole while the setter replaces them.
TEST_F(DriverTest, ControlRequestsAndCalloutsShareTheState) {
  constexpr int kPerThread = 2000;
  std::atomic<bool> go{false};
  std::atomic<int> tornReads{0};
  auto producer = [&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kPerThread; ++i) {
      if (PENDING_RECORD* record = PendingRecordAllocate()) PendingQueueAppend(record);
      if (FLOW_ENTRY* entry = FlowEntryAllocate()) FlowTableInsert(entry);
      SharedSpinLockGuard lock(&State().RulesLock);
      const RULE_BLOCK& include = State().IncludeRules;
      if (include.Words != nullptr && include.Words[1] * 4 != include.Length) ++tornReads;
    }
  };
  std::thread first(producer);
  std::thread second(producer);
  go.store(true);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(Call(IOCTL_ENGINE_GET_CONNECTION, {}, 592).status, kp::STATUS_SUCCESS);
    const Bytes rules =
        i % 2 ? WordsOf({1, 4, 1, 0}) : WordsOf({1, 11, 1, 1, 1, 1, 80, 90, 1, 10, 20});
    ASSERT_EQ(Call(IOCTL_ENGINE_SET_RULES, rules).status, kp::STATUS_SUCCESS);
    if (i % 50 == 0) {
      Call(IOCTL_ENGINE_STOP);
      ASSERT_EQ(Start().status, kp::STATUS_SUCCESS);
    }
  }
  first.join();
  second.join();
  EXPECT_EQ(tornReads.load(), 0);
  EXPECT_LE(State().FlowCount, kFlowLimit - 1);
  EXPECT_TRUE(machine.Faults().empty());
}

}  // namespace
}  // namespace kestru::morvane
