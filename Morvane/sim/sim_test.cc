// The machine's own checks: the ones that make driver tests fail must fire.

#include "Morvane/sim/sim.h"

#include <gtest/gtest.h>

#include "Morvane/driver/locks.h"

namespace kestru::morvane::sim {
namespace {

constexpr kp::ULONG kTag = kp::PoolTag("Test");

TEST(SimPool, CountsBlocksAndBytesPerTagAndReportsLeaks) {
  Machine machine;
  void* a = kp::PoolAllocate(kp::PoolType::kNonPagedNx, 10, kTag);
  void* b = kp::PoolAllocate(kp::PoolType::kNonPagedNx, 30, kTag);
  void* c = kp::PoolAllocate(kp::PoolType::kNonPagedNx, 5, kp::PoolTag("Ruls"));
  const std::vector<TagUsage> usage = machine.PoolInUse();
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(TagText(usage[0].tag), "Ruls");
  EXPECT_EQ(usage[0].bytes, 5u);
  EXPECT_EQ(TagText(usage[1].tag), "Test");
  EXPECT_EQ(usage[1].blocks, 2u);
  EXPECT_EQ(usage[1].bytes, 40u);

  kp::PoolFree(a, kTag);
  kp::PoolFree(c, kp::PoolTag("Ruls"));
  EXPECT_EQ(machine.LeakReport(), "pool tag Test: 1 blocks, 30 bytes not freed\n");
  kp::PoolFree(b, kTag);
  EXPECT_EQ(machine.LeakReport(), "");
  EXPECT_TRUE(machine.Faults().empty());
}

TEST(SimPool, WrongTagAndUnknownBlockAreFaults) {
  Machine machine;
  void* block = kp::PoolAllocate(kp::PoolType::kNonPagedNx, 8, kTag);
  kp::PoolFree(block, kp::PoolTag("CntF"));
  int local = 0;
  kp::PoolFree(&local, kTag);
  EXPECT_EQ(machine.Faults(), (std::vector<std::string>{"block of tag Test freed with tag CntF",
                                                        "free of a block that is not allocated"}));
}

TEST(SimPool, PlannedFailureReturnsNullOnce) {
  Machine machine;
  machine.FailStep(Step::kPoolAllocate, 1, kp::STATUS_INSUFFICIENT_RESOURCES);
  void* first = kp::PoolAllocate(kp::PoolType::kNonPagedNx, 8, kTag);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(kp::PoolAllocate(kp::PoolType::kNonPagedNx, 8, kTag), nullptr);
  void* third = kp::PoolAllocate(kp::PoolType::kNonPagedNx, 8, kTag);
  EXPECT_NE(third, nullptr);
  kp::PoolFree(first, kTag);
  kp::PoolFree(third, kTag);
}

// A long run (every redirected datagram takes several fallible calls) keeps
// only the latest steps, so the log cannot grow without bound.
TEST(SimSteps, LogKeepsTheLatestCallsUpToItsBound) {
  Machine machine;
  const unsigned calls = static_cast<unsigned>(kStepLogLimit) * 3 + 7;
  for (unsigned i = 0; i < calls; ++i) {
    kp::PoolFree(kp::PoolAllocate(kp::PoolType::kNonPagedNx, 8, kTag), kTag);
  }
  const std::vector<StepCall> log = machine.StepLog();
  ASSERT_EQ(log.size(), kStepLogLimit);
  EXPECT_EQ(log.front(), (StepCall{Step::kPoolAllocate, calls - kStepLogLimit}));
  EXPECT_EQ(log.back(), (StepCall{Step::kPoolAllocate, calls - 1}));
  // Planned failures still count every call, also those no longer logged.
  machine.FailNext(Step::kPoolAllocate, kp::STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(kp::PoolAllocate(kp::PoolType::kNonPagedNx, 8, kTag), nullptr);
  EXPECT_EQ(machine.StepLog().back(), (StepCall{Step::kPoolAllocate, calls}));
}

TEST(SimLocks, NestingIsAFaultAndLevelsAreRestored) {
  Machine machine;
  kp::KSPIN_LOCK queued;
  kp::SpinLockInitialize(&queued);
  kp::EX_SPIN_LOCK rules{};
  {
    QueuedSpinLockGuard outer(&queued);
    EXPECT_EQ(kp::CurrentIrql(), kp::DISPATCH_LEVEL);
    SharedSpinLockGuard inner(&rules);
  }
  EXPECT_EQ(kp::CurrentIrql(), kp::PASSIVE_LEVEL);
  EXPECT_EQ(machine.Faults(), std::vector<std::string>{"spin locks nested"});
}

TEST(SimLocks, ReadersShareAndWritersExclude) {
  Machine machine;
  kp::EX_SPIN_LOCK lock{};
  const kp::KIRQL old = kp::AcquireSpinLockShared(&lock);
  EXPECT_EQ(lock.Value, 1);
  kp::ReleaseSpinLockShared(&lock, old);
  const kp::KIRQL old2 = kp::AcquireSpinLockExclusive(&lock);
  EXPECT_EQ(lock.Value, -1);
  kp::ReleaseSpinLockExclusive(&lock, old2);
  EXPECT_EQ(lock.Value, 0);
}

const kp::GUID kLayer = kp::LAYER_DATAGRAM_DATA_V4;
const kp::GUID kProvider = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
const kp::GUID kCallout = {2, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};

kp::HANDLE OpenSession(bool dynamic) {
  kp::FWPM_SESSION session{dynamic ? kp::SESSION_FLAG_DYNAMIC : 0u};
  kp::HANDLE engine = nullptr;
  EXPECT_EQ(kp::EngineOpen(nullptr, kp::RPC_C_AUTHN_WINNT, &session, &engine), kp::STATUS_SUCCESS);
  return engine;
}

void AddObjects(kp::HANDLE engine) {
  kp::FWPM_PROVIDER provider{kProvider, {u"p", nullptr}, 0};
  ASSERT_EQ(kp::ProviderAdd(engine, &provider), kp::STATUS_SUCCESS);
  kp::FWPM_CALLOUT callout{kCallout, {u"c", nullptr}, 0, &kProvider, kLayer};
  ASSERT_EQ(kp::CalloutAdd(engine, &callout, nullptr), kp::STATUS_SUCCESS);
  kp::FWPM_FILTER filter{
      {u"f", nullptr}, 0,    &kProvider, kLayer,
      nullptr,         true, 0,          {kp::Action::kCalloutTerminating, kCallout}};
  kp::UINT64 id = 0;
  ASSERT_EQ(kp::FilterAdd(engine, &filter, &id), kp::STATUS_SUCCESS);
}

TEST(SimEngine, DynamicObjectsLiveExactlyAsLongAsTheirSession) {
  Machine machine;
  kp::HANDLE engine = OpenSession(true);
  AddObjects(engine);
  EXPECT_EQ(machine.Listing().filters.size(), 1u);
  ASSERT_EQ(kp::EngineClose(engine), kp::STATUS_SUCCESS);
  EXPECT_TRUE(machine.Listing().Empty());
}

TEST(SimEngine, PersistentObjectsOutliveTheirSession) {
  Machine machine;
  kp::HANDLE engine = OpenSession(false);
  AddObjects(engine);
  ASSERT_EQ(kp::EngineClose(engine), kp::STATUS_SUCCESS);
  EXPECT_EQ(machine.Listing().providers.size(), 1u);
  EXPECT_EQ(machine.Listing().filters.size(), 1u);
  EXPECT_EQ(machine.Listing().sessions, 0u);
}

TEST(SimEngine, RefusesObjectsThatReferToNothing) {
  Machine machine;
  kp::HANDLE engine = OpenSession(true);
  kp::FWPM_CALLOUT callout{kCallout, {u"c", nullptr}, 0, &kProvider, kLayer};
  EXPECT_EQ(kp::CalloutAdd(engine, &callout, nullptr), kFwpProviderNotFound);
  kp::FWPM_FILTER filter{
      {u"f", nullptr}, 0,    nullptr, kLayer,
      nullptr,         true, 0,       {kp::Action::kCalloutTerminating, kCallout}};
  EXPECT_EQ(kp::FilterAdd(engine, &filter, nullptr), kFwpCalloutNotFound);
  kp::EngineClose(engine);
  machine.SetEngineRunning(false);
  kp::FWPM_SESSION session{kp::SESSION_FLAG_DYNAMIC};
  EXPECT_EQ(kp::EngineOpen(nullptr, kp::RPC_C_AUTHN_WINNT, &session, &engine), kEngineNotRunning);
}

TEST(SimPackets, SplitDataIsNotContiguousAndClonesShareTheBytes) {
  Machine machine;
  Packet packet({{{Bytes{1, 2, 3}, Bytes{4, 5, 6, 7}}}, 1});
  kp::NET_BUFFER* buffer = kp::FirstNetBuffer(packet.List());
  EXPECT_EQ(kp::NetBufferDataLength(buffer), 6u);
  EXPECT_NE(kp::GetContiguousData(buffer, 2, 1), nullptr);
  EXPECT_EQ(kp::GetContiguousData(buffer, 3, 1), nullptr) << "spans two pieces";
  EXPECT_EQ(kp::GetContiguousData(buffer, 7, 1), nullptr) << "beyond the data";

  kp::NET_BUFFER_LIST* clone = nullptr;
  ASSERT_EQ(kp::AllocateCloneNetBufferList(packet.List(), &clone), kp::STATUS_SUCCESS);
  kp::NET_BUFFER* cloned = kp::FirstNetBuffer(clone);
  ASSERT_EQ(kp::RetreatNetBufferDataStart(cloned, 1), kp::STATUS_SUCCESS);
  EXPECT_NE(kp::RetreatNetBufferDataStart(cloned, 1), kp::STATUS_SUCCESS) << "no room in front";
  static_cast<std::uint8_t*>(kp::GetContiguousData(cloned, 1, 1))[0] = 9;
  EXPECT_EQ(packet.DataOffset(), 1u) << "the original's start stays";
  EXPECT_EQ(packet.Data(), (Bytes{2, 3, 4, 5, 6, 7}));
  kp::AdvanceNetBufferDataStart(cloned, 1);
  EXPECT_EQ(machine.LeakReport(), "net buffer list clones not freed: 1\n");
  kp::FreeCloneNetBufferList(clone);
  EXPECT_EQ(machine.LeakReport(), "");
  kp::FreeCloneNetBufferList(packet.List());
  EXPECT_EQ(machine.Faults(),
            std::vector<std::string>{"free of a net buffer list that is not a live clone"});
}

TEST(SimPackets, ConnectRequestsMustBeAppliedAndHandlesReleased) {
  Machine machine;
  ConnectContext context;
  kp::UINT64 handle = 0;
  ASSERT_EQ(kp::AcquireClassifyHandle(&context, 0, &handle), kp::STATUS_SUCCESS);
  kp::FWPS_CONNECT_REQUEST* request = nullptr;
  ASSERT_EQ(kp::AcquireWritableLayerDataPointer(handle, 1, 0, &request, nullptr),
            kp::STATUS_SUCCESS);
  request->LocalRedirectTargetPID = 5;
  kp::ReleaseClassifyHandle(handle);
  EXPECT_FALSE(context.applied.has_value());
  kp::ReleaseClassifyHandle(handle);
  EXPECT_EQ(machine.Faults(),
            (std::vector<std::string>{"writable layer data acquired and never applied",
                                      "release of a classify handle that is not held"}));
}

TEST(SimPackets, InjectionOfWhatIsNoCloneIsAFault) {
  Machine machine;
  kp::HANDLE injection = nullptr;
  ASSERT_EQ(kp::InjectionHandleCreate(kp::AF_INET_FAMILY, kp::INJECTION_TYPE_NETWORK, &injection),
            kp::STATUS_SUCCESS);
  Packet packet({{{Bytes{1, 2, 3, 4}}}});
  EXPECT_EQ(kp::InjectNetworkReceiveAsync(injection, nullptr, 0, 1, 2, 3, packet.List(), nullptr,
                                          nullptr),
            kp::STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(machine.Injections().empty());
  EXPECT_EQ(machine.Faults(),
            std::vector<std::string>{"injection of a list that is not a live clone"});
  kp::InjectionHandleDestroy(injection);
}

}  // namespace
}  // namespace kestru::morvane::sim
