#include "Morvane/driver/list.h"

#include <gtest/gtest.h>

#include "Morvane/driver/testing.h"

namespace kestru::morvane {
namespace {

using namespace testing;

// A corrupt link is the system's fast-fail, never walked or repaired.
TEST_F(DriverTest, CorruptPendingQueueFailsFast) {
  QueueRecord(1);
  QueueRecord(2);
  State().PendingQueue.Flink->Flink->Blink = &State().PendingQueue;  // second's back link broken
  EXPECT_DEATH(Call(IOCTL_ENGINE_GET_CONNECTION, {}, 592), "fast fail: code 3");
  State().PendingQueue.Flink->Flink->Blink = State().PendingQueue.Flink;
}

TEST_F(DriverTest, CorruptFlowTableFailsFast) {
  FlowTableInsert(FlowEntryAllocate());
  State().FlowTable.Blink->Flink = nullptr;
  EXPECT_DEATH(FlowTableInsert(FlowEntryAllocate()), "fast fail: code 3");
  State().FlowTable.Blink->Flink = &State().FlowTable;
}

TEST(List, PutBackMakesTheEntryTheNextTaken) {
  LIST_ENTRY head;
  LIST_ENTRY a, b;
  InitializeListHead(&head);
  InsertTailList(&head, &a);
  InsertTailList(&head, &b);
  EXPECT_EQ(RemoveHeadListOrNull(&head), &a);
  InsertHeadList(&head, &a);
  EXPECT_EQ(RemoveHeadListOrNull(&head), &a);
  EXPECT_EQ(RemoveHeadListOrNull(&head), &b);
  EXPECT_EQ(RemoveHeadListOrNull(&head), nullptr);
}

}  // namespace
}  // namespace kestru::morvane
