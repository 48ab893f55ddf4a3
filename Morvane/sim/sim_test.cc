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

}  // namespace
}  // namespace kestru::morvane::sim
