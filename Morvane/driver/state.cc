#include "Morvane/driver/state.h"

#include <cstring>

#include "Morvane/driver/locks.h"

namespace kestru::morvane {
namespace {

DRIVER_STATE g_state;

void freeRuleBlock(RULE_BLOCK* block) {
  if (block->Words != nullptr) {
    kp::PoolFree(const_cast<UINT32*>(block->Words), kTagRules);
  }
  block->Words = nullptr;
  block->Length = 0;
}

}  // namespace

DRIVER_STATE& State() { return g_state; }

void StateReset() {
  g_state.Active.store(false);
  std::memset(&g_state.Config, 0, sizeof g_state.Config);
  g_state.PendingLock = {};
  g_state.PendingQueue = {};
  g_state.PendingCount.store(0);
  g_state.FlowIdCounter = 0;
  g_state.FlowLock = {};
  g_state.FlowTable = {};
  g_state.FlowCount = 0;
  g_state.RulesLock.Value = 0;
  std::memset(&g_state.ProcessList, 0, sizeof g_state.ProcessList);
  g_state.IncludeRules = {};
  g_state.ExcludeRules = {};
  g_state.EngineHandle = nullptr;
  g_state.InjectionHandle = nullptr;
  g_state.RedirectHandle = nullptr;
}

void StateInitialize() {
  kp::SpinLockInitialize(&g_state.PendingLock);
  kp::SpinLockInitialize(&g_state.FlowLock);
  g_state.RulesLock.Value = 0;
  InitializeListHead(&g_state.PendingQueue);
  InitializeListHead(&g_state.FlowTable);
  g_state.PendingCount.store(0);
  g_state.FlowCount = 0;
}

PENDING_RECORD* PendingRecordAllocate() {
  auto* record = static_cast<PENDING_RECORD*>(
      kp::PoolAllocate(kp::PoolType::kNonPagedNx, sizeof(PENDING_RECORD), kTagRecords));
  if (record != nullptr) std::memset(record, 0, sizeof *record);
  return record;
}

void PendingRecordFree(PENDING_RECORD* record) { kp::PoolFree(record, kTagRecords); }

void PendingQueueAppend(PENDING_RECORD* record) {
  QueuedSpinLockGuard lock(&g_state.PendingLock);
  InsertTailList(&g_state.PendingQueue, &record->Link);
  g_state.PendingCount.fetch_add(1, std::memory_order_relaxed);
}

PENDING_RECORD* PendingQueueTakeOldest() {
  QueuedSpinLockGuard lock(&g_state.PendingLock);
  LIST_ENTRY* link = RemoveHeadListOrNull(&g_state.PendingQueue);
  if (link == nullptr) return nullptr;
  g_state.PendingCount.fetch_sub(1, std::memory_order_relaxed);
  return MORVANE_CONTAINING_RECORD(link, PENDING_RECORD, Link);
}

void PendingQueuePutBack(PENDING_RECORD* record) {
  QueuedSpinLockGuard lock(&g_state.PendingLock);
  InsertHeadList(&g_state.PendingQueue, &record->Link);
  g_state.PendingCount.fetch_add(1, std::memory_order_relaxed);
}

FLOW_ENTRY* FlowEntryAllocate() {
  auto* entry = static_cast<FLOW_ENTRY*>(
      kp::PoolAllocate(kp::PoolType::kNonPagedNx, sizeof(FLOW_ENTRY), kTagRecords));
  if (entry != nullptr) std::memset(entry, 0, sizeof *entry);
  return entry;
}

void FlowEntryFree(FLOW_ENTRY* entry) { kp::PoolFree(entry, kTagRecords); }

void FlowTableInsert(FLOW_ENTRY* entry) {
  FLOW_ENTRY* evicted = nullptr;
  {
    QueuedSpinLockGuard lock(&g_state.FlowLock);
    InsertTailList(&g_state.FlowTable, &entry->Link);
    ++g_state.FlowCount;
    if (g_state.FlowCount >= kFlowLimit) {
      LIST_ENTRY* oldest = RemoveHeadListOrNull(&g_state.FlowTable);
      --g_state.FlowCount;
      evicted = MORVANE_CONTAINING_RECORD(oldest, FLOW_ENTRY, Link);
    }
  }
  if (evicted != nullptr) {
    FlowEntryFree(evicted);
    kp::DbgPrintEx(kp::DPFLTR_IHVDRIVER_ID, kp::DPFLTR_ERROR_LEVEL, "Removed!\n");
  }
}

UINT16 PendingQueueAppendRecord(PENDING_RECORD* record, bool new_flow) {
  UINT16 flowId = 0;
  QueuedSpinLockGuard lock(&g_state.PendingLock);
  if (new_flow) {
    ++g_state.FlowIdCounter;
    if (g_state.FlowIdCounter == 0) g_state.FlowIdCounter = 1;
    flowId = static_cast<UINT16>(g_state.FlowIdCounter >> 8 | g_state.FlowIdCounter << 8);
    std::memcpy(record->Record.Local + offsetof(SOCKADDR_IN4, Port), &flowId, sizeof flowId);
  }
  InsertTailList(&g_state.PendingQueue, &record->Link);
  g_state.PendingCount.fetch_add(1, std::memory_order_relaxed);
  return flowId;
}

bool FlowLookupByFlow(UINT16 local_port, UINT16 remote_port, UINT32 remote_address,
                      UINT16* flow_id) {
  QueuedSpinLockGuard lock(&g_state.FlowLock);
  for (LIST_ENTRY* link = g_state.FlowTable.Blink; link != &g_state.FlowTable; link = link->Blink) {
    FLOW_ENTRY* entry = MORVANE_CONTAINING_RECORD(link, FLOW_ENTRY, Link);
    if (entry->Local.Port == local_port && entry->Remote.Port == remote_port &&
        entry->Remote.Address == remote_address) {
      ++entry->UseCount;
      *flow_id = entry->FlowId;
      return true;
    }
  }
  return false;
}

bool FlowLookupById(UINT16 flow_id, SOCKADDR_IN4* remote, UINT16* local_port) {
  QueuedSpinLockGuard lock(&g_state.FlowLock);
  for (LIST_ENTRY* link = g_state.FlowTable.Blink; link != &g_state.FlowTable; link = link->Blink) {
    FLOW_ENTRY* entry = MORVANE_CONTAINING_RECORD(link, FLOW_ENTRY, Link);
    if (entry->FlowId == flow_id) {
      *remote = entry->Remote;
      *local_port = entry->Local.Port;
      return true;
    }
  }
  return false;
}

bool FlowSameSourceHeld(UINT16 local_port, UINT16 remote_port, UINT32 remote_address) {
  QueuedSpinLockGuard lock(&g_state.FlowLock);
  for (LIST_ENTRY* link = g_state.FlowTable.Blink; link != &g_state.FlowTable; link = link->Blink) {
    FLOW_ENTRY* entry = MORVANE_CONTAINING_RECORD(link, FLOW_ENTRY, Link);
    if (entry->Local.Port == local_port &&
        (entry->Remote.Port != remote_port || entry->Remote.Address != remote_address)) {
      return entry->UseCount == 1;
    }
  }
  return false;
}

void PendingQueueEmpty() {
  while (PENDING_RECORD* record = PendingQueueTakeOldest()) {
    PendingRecordFree(record);
  }
}

void FlowTableEmpty() {
  for (;;) {
    FLOW_ENTRY* entry = nullptr;
    {
      QueuedSpinLockGuard lock(&g_state.FlowLock);
      LIST_ENTRY* link = RemoveHeadListOrNull(&g_state.FlowTable);
      if (link == nullptr) return;
      --g_state.FlowCount;
      entry = MORVANE_CONTAINING_RECORD(link, FLOW_ENTRY, Link);
    }
    FlowEntryFree(entry);
  }
}

void RulesReplace(UINT32 list_kind, const UINT32* words, UINT32 bytes) {
  // The copy is made before the lock is taken and the old block freed after
  // it is let go, so the callouts' readers wait only for the swap.
  RULE_BLOCK fresh{};
  if (void* copy = kp::PoolAllocate(kp::PoolType::kNonPagedNx, bytes, kTagRules)) {
    std::memcpy(copy, words, bytes);
    fresh.Words = static_cast<const UINT32*>(copy);
    fresh.Length = bytes;
  }
  RULE_BLOCK old{};
  {
    ExclusiveSpinLockGuard lock(&g_state.RulesLock);
    RULE_BLOCK& held = list_kind == kRuleListInclude ? g_state.IncludeRules : g_state.ExcludeRules;
    old = held;
    held = fresh;
  }
  freeRuleBlock(&old);
}

void RulesFree() {
  ExclusiveSpinLockGuard lock(&g_state.RulesLock);
  freeRuleBlock(&g_state.IncludeRules);
  freeRuleBlock(&g_state.ExcludeRules);
}

}  // namespace kestru::morvane
