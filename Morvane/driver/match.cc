#include "Morvane/driver/match.h"

#include <cstring>

namespace kestru::morvane {
namespace {

// The scan gives up on a path this long without its terminating zero.
constexpr UINT32 kMaxPathUnits = 500;
// Names this long or longer are never matched.
constexpr UINT32 kMaxNameUnits = 99;

constexpr UINT32 kProtocolTcp = 1;
constexpr UINT32 kProtocolUdp = 2;
constexpr UINT32 kProtocolBoth = 3;

}  // namespace

bool WildcardMatch(const char16_t* pattern, UINT32 pattern_length, const char16_t* name,
                   UINT32 name_length) {
  // Greedy with one backtrack point (the latest star): linear space, no
  // recursion on a kernel stack.
  UINT32 p = 0;
  UINT32 n = 0;
  UINT32 starAt = pattern_length;  // none yet
  UINT32 resumeAt = 0;
  while (n < name_length) {
    if (p < pattern_length && pattern[p] == u'*') {
      starAt = p++;
      resumeAt = n;
    } else if (p < pattern_length && (pattern[p] == u'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (starAt != pattern_length) {
      p = starAt + 1;
      n = ++resumeAt;
    } else {
      return false;
    }
  }
  while (p < pattern_length && pattern[p] == u'*') ++p;
  return p == pattern_length;
}

bool ProcessListed(const UINT8 (&app_id)[520], const PROCESS_LIST& list) {
  char16_t path[sizeof app_id / 2];
  std::memcpy(path, app_id, sizeof path);
  constexpr UINT32 kUnits = sizeof path / sizeof path[0];

  UINT32 length = 0;
  UINT32 nameStart = 0;
  for (;; ++length) {
    if (length >= kMaxPathUnits || length >= kUnits) return false;
    if (path[length] == 0) break;
    if (path[length] == u'\\') nameStart = length + 1;
  }
  const UINT32 nameLength = length - nameStart;
  if (nameLength == 0 || nameLength >= kMaxNameUnits) return false;
  char16_t name[kMaxNameUnits];
  for (UINT32 i = 0; i < nameLength; ++i) {
    const char16_t unit = path[nameStart + i];
    name[i] = unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
  }

  char16_t patterns[kPatternUnits];
  std::memcpy(patterns, list.Patterns, sizeof patterns);
  UINT32 start = 0;
  while (start < kPatternUnits) {
    UINT32 end = start;
    while (end < kPatternUnits && patterns[end] != 0) ++end;
    if (end == kPatternUnits || end == start) return false;  // unterminated or empty
    if (WildcardMatch(patterns + start, end - start, name, nameLength)) return true;
    start = end + 1;
  }
  return false;
}

bool RulesMatch(const RULE_BLOCK& rules, bool is_udp, UINT16 port, UINT32 address) {
  if (rules.Words == nullptr) return false;
  const UINT32* words = rules.Words;
  // The block was checked when it was set; the walk still never leaves it.
  UINT32 wordCount = rules.Length / 4;
  if (words[1] < wordCount) wordCount = words[1];
  UINT32 p = 4;
  auto next = [&](UINT32* value) {
    if (p >= wordCount) return false;
    *value = words[p++];
    return true;
  };
  for (UINT32 entry = 0; entry < words[3]; ++entry) {
    UINT32 protocol = 0;
    UINT32 count = 0;
    if (!next(&protocol) || !next(&count)) return false;
    const bool applies = protocol == kProtocolBoth || (protocol == kProtocolUdp && is_udp) ||
                         (protocol == kProtocolTcp && !is_udp);
    bool portInside = false;
    for (UINT32 i = 0; i < count; ++i) {
      UINT32 low = 0;
      UINT32 high = 0;
      if (!next(&low) || !next(&high)) return false;
      if (low <= port && port <= high) portInside = true;
    }
    if (!next(&count)) return false;
    bool addressInside = false;
    for (UINT32 i = 0; i < count; ++i) {
      UINT32 low = 0;
      UINT32 high = 0;
      if (!next(&low) || !next(&high)) return false;
      if (low <= address && address <= high) addressInside = true;
    }
    if (applies && portInside && addressInside) return true;
  }
  return false;
}

}  // namespace kestru::morvane
