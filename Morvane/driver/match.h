#pragma once

// The connect callout's two tests: the process name against the patterns of
// the process list, and an endpoint against an include or exclude rule set.

#include "Morvane/driver/records.h"
#include "Morvane/driver/state.h"

namespace kestru::morvane {

// Whether the whole `name` (already lower-cased) matches `pattern`: "*" any
// run of code units including none, "?" exactly one, anything else itself.
bool WildcardMatch(const char16_t* pattern, UINT32 pattern_length, const char16_t* name,
                   UINT32 name_length);

// The process test on a record's AppId (UTF-16 device path, zero-ended).
bool ProcessListed(const UINT8 (&app_id)[520], const PROCESS_LIST& list);

// Whether an entry of `rules` matches; an absent list matches nothing.
// `port` and `address` in host order.
bool RulesMatch(const RULE_BLOCK& rules, bool is_udp, UINT16 port, UINT32 address);

}  // namespace kestru::morvane
