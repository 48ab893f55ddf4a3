#pragma once

// A doubly linked list threaded through its members. Every link change
// checks the neighbouring links first: a corrupt list ends the system with
// the corrupt-list fast-fail instead of being walked or silently repaired.

#include "Morvane/kp/kp.h"

namespace kestru::morvane {

struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};

inline void InitializeListHead(LIST_ENTRY* head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }

inline void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry) {
  LIST_ENTRY* last = head->Blink;
  if (last->Flink != head) kp::FastFail(kp::FAST_FAIL_CORRUPT_LIST_ENTRY);
  entry->Flink = head;
  entry->Blink = last;
  last->Flink = entry;
  head->Blink = entry;
}

inline void InsertHeadList(LIST_ENTRY* head, LIST_ENTRY* entry) {
  LIST_ENTRY* first = head->Flink;
  if (first->Blink != head) kp::FastFail(kp::FAST_FAIL_CORRUPT_LIST_ENTRY);
  entry->Flink = first;
  entry->Blink = head;
  first->Blink = entry;
  head->Flink = entry;
}

// Unlinks an entry; true when the list became empty.
inline bool RemoveEntryList(LIST_ENTRY* entry) {
  LIST_ENTRY* next = entry->Flink;
  LIST_ENTRY* prev = entry->Blink;
  if (next->Blink != entry || prev->Flink != entry) {
    kp::FastFail(kp::FAST_FAIL_CORRUPT_LIST_ENTRY);
  }
  prev->Flink = next;
  next->Blink = prev;
  return next == prev;
}

// Unlinks and returns the oldest entry; null when the list is empty.
inline LIST_ENTRY* RemoveHeadListOrNull(LIST_ENTRY* head) {
  if (IsListEmpty(head)) return nullptr;
  LIST_ENTRY* first = head->Flink;
  RemoveEntryList(first);
  return first;
}

// The structure that holds `field` at `address`.
#define MORVANE_CONTAINING_RECORD(address, type, field) \
  reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field))

}  // namespace kestru::morvane
