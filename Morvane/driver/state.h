#pragma once

// The driver-wide state that the control codes change and the callouts read,
// with the operations on its two tables. One instance, in the driver image.

#include <atomic>

#include "Morvane/driver/list.h"
#include "Morvane/driver/records.h"
#include "Morvane/kp/kp.h"

namespace kestru::morvane {

constexpr kp::ULONG kTagRecords = kp::PoolTag("CntF");  // records, flows, injection contexts
constexpr kp::ULONG kTagRules = kp::PoolTag("Ruls");    // rule blocks

// New records are refused while this many wait (tested without the lock).
constexpr UINT32 kPendingLimit = 1000;
// An insertion that brings the flow table to this count evicts the oldest.
constexpr UINT32 kFlowLimit = 1000;

// A CONNECTION_RECORD waiting in the pending queue.
struct PENDING_RECORD {
  LIST_ENTRY Link;
  CONNECTION_RECORD Record;
};

// A redirected UDP flow.
struct FLOW_ENTRY {
  SOCKADDR_IN4 Local;
  SOCKADDR_IN4 Remote;
  UINT16 FlowId;  // network order
  UINT16 UseCount;
  LIST_ENTRY Link;
};

// A RULE_SET block as received, whole.
struct RULE_BLOCK {
  const UINT32* Words;  // null: the list is absent
  UINT32 Length;        // bytes
};

struct DRIVER_STATE {
  std::atomic<bool> Active;
  alignas(8) ENGINE_CONFIG Config;  // packed, so aligned here for readers

  kp::KSPIN_LOCK PendingLock;
  LIST_ENTRY PendingQueue;  // oldest first
  // Changed under PendingLock; the connect callout tests it against the limit
  // without the lock, so it is atomic.
  std::atomic<UINT32> PendingCount;
  UINT16 FlowIdCounter;  // under PendingLock

  kp::KSPIN_LOCK FlowLock;
  LIST_ENTRY FlowTable;  // newest last
  UINT32 FlowCount;

  kp::EX_SPIN_LOCK RulesLock;
  alignas(8) PROCESS_LIST ProcessList;
  RULE_BLOCK IncludeRules;
  RULE_BLOCK ExcludeRules;

  kp::HANDLE EngineHandle;
  kp::HANDLE InjectionHandle;
  kp::HANDLE RedirectHandle;
};

DRIVER_STATE& State();

// Back to the state of a freshly loaded image: everything zero, no handles.
void StateReset();
// Locks and empty lists.
void StateInitialize();

// A zeroed record with its links, tag "CntF"; null without memory.
PENDING_RECORD* PendingRecordAllocate();
void PendingRecordFree(PENDING_RECORD* record);
void PendingQueueAppend(PENDING_RECORD* record);
// The oldest waiting record, unlinked; null when none waits.
PENDING_RECORD* PendingQueueTakeOldest();
// Back at the head, as the next one to be collected.
void PendingQueuePutBack(PENDING_RECORD* record);

// A zeroed flow entry, tag "CntF"; null without memory.
FLOW_ENTRY* FlowEntryAllocate();
void FlowEntryFree(FLOW_ENTRY* entry);
// Appends and, when the table reaches kFlowLimit, evicts and frees the oldest.
void FlowTableInsert(FLOW_ENTRY* entry);

// Appends a record and, for a redirected UDP flow, gives it the next flow id
// (1 to 65535, then 1 again) in its Local port field, both under the
// pending-queue lock. Returns the id in network order, or 0 without a flow.
UINT16 PendingQueueAppendRecord(PENDING_RECORD* record, bool new_flow);

// Flow table lookups, newest entry first, all values in network order.
// By flow: the flow id of the entry with these ports and remote address,
// whose use count goes up by one; false when there is none.
bool FlowLookupByFlow(UINT16 local_port, UINT16 remote_port, UINT32 remote_address,
                      UINT16* flow_id);
// By id: the remote endpoint and local port of the entry with this id.
bool FlowLookupById(UINT16 flow_id, SOCKADDR_IN4* remote, UINT16* local_port);
// The same-source test: true when the newest entry with this local port but
// another remote endpoint has carried exactly one datagram.
bool FlowSameSourceHeld(UINT16 local_port, UINT16 remote_port, UINT32 remote_address);

// One entry at a time: take the lock, unlink the oldest, let go, free.
void PendingQueueEmpty();
void FlowTableEmpty();

// Replaces the list of `list_kind` with a copy of `words` (bytes long), or
// makes it absent when no memory is to be had for the copy.
void RulesReplace(UINT32 list_kind, const UINT32* words, UINT32 bytes);
void RulesFree();

}  // namespace kestru::morvane
