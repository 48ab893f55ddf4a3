#pragma once

// The control device's request handling: one callback for every control
// code, called one request at a time by the sequential queue.

#include "Morvane/kp/kp.h"

namespace kestru::morvane {

kp::EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL KesEngineEvtDeviceControl;

// The rule-set check: kp::STATUS_SUCCESS when `words` (word_count of them,
// the head included) form a well-formed RULE_SET, else the rejection status.
// The head's version, word count and list kind are checked by the caller.
kp::NTSTATUS CheckRuleEntries(const kp::UINT32* words, kp::UINT32 word_count);

}  // namespace kestru::morvane
