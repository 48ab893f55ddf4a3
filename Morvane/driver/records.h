#pragma once

// The binary records exchanged with user mode through the control device,
// and the control codes. Every offset and width is fixed; integers are
// little-endian except the socket address fields (ports and IPv4 addresses in
// network byte order).

#include <bit>
#include <cstddef>

#include "Morvane/kp/kp.h"

namespace kestru::morvane {

using kp::UINT16;
using kp::UINT32;
using kp::UINT8;

static_assert(std::endian::native == std::endian::little,
              "the records are read in place and are little-endian");

constexpr UINT32 kEngineVersion = 334;

constexpr kp::ULONG IOCTL_ENGINE_GET_VERSION =
    kp::CTL_CODE(kp::FILE_DEVICE_NETWORK, 1, kp::METHOD_BUFFERED, kp::FILE_ANY_ACCESS);
constexpr kp::ULONG IOCTL_ENGINE_START =
    kp::CTL_CODE(kp::FILE_DEVICE_NETWORK, 2, kp::METHOD_BUFFERED, kp::FILE_ANY_ACCESS);
constexpr kp::ULONG IOCTL_ENGINE_STOP =
    kp::CTL_CODE(kp::FILE_DEVICE_NETWORK, 3, kp::METHOD_BUFFERED, kp::FILE_ANY_ACCESS);
constexpr kp::ULONG IOCTL_ENGINE_GET_CONNECTION =
    kp::CTL_CODE(kp::FILE_DEVICE_NETWORK, 4, kp::METHOD_BUFFERED, kp::FILE_ANY_ACCESS);
constexpr kp::ULONG IOCTL_ENGINE_SET_PROCESS_LIST =
    kp::CTL_CODE(kp::FILE_DEVICE_NETWORK, 5, kp::METHOD_BUFFERED, kp::FILE_ANY_ACCESS);
constexpr kp::ULONG IOCTL_ENGINE_SET_RULES =
    kp::CTL_CODE(kp::FILE_DEVICE_NETWORK, 6, kp::METHOD_BUFFERED, kp::FILE_ANY_ACCESS);
static_assert(IOCTL_ENGINE_GET_VERSION == 0x120004 && IOCTL_ENGINE_SET_RULES == 0x120018);

// Statuses of the rule-set check that are the driver's own.
constexpr kp::NTSTATUS kRulesBadVersion = kp::Status(0xE0000000);
constexpr kp::NTSTATUS kRulesBadListKind = kp::Status(0xE0000001);
// A malformed rule set answers kRulesWalkBase + p - 1, p being where the walk stopped.
constexpr UINT32 kRulesWalkBase = 0xE0000000;

#pragma pack(push, 1)

struct SOCKADDR_IN4 {
  UINT16 Family;   // 2
  UINT16 Port;     // network order
  UINT32 Address;  // network order
  UINT8 Zero[8];
};
static_assert(sizeof(SOCKADDR_IN4) == 16);

struct SOCKADDR_IN6 {
  UINT16 Family;  // 23
  UINT16 Port;    // network order
  UINT32 FlowInfo;
  UINT8 Address[16];
  UINT32 ScopeId;
};
static_assert(sizeof(SOCKADDR_IN6) == 28);

struct ENGINE_CONFIG {
  UINT32 Size;  // 100
  UINT32 ProxyProcessId;
  SOCKADDR_IN4 TcpProxyV4;
  SOCKADDR_IN6 TcpProxyV6;
  SOCKADDR_IN4 UdpRelayV4;
  SOCKADDR_IN6 UdpRelayV6;
  UINT32 UdpSameSourceCheck;
};
static_assert(sizeof(ENGINE_CONFIG) == 100);
static_assert(offsetof(ENGINE_CONFIG, TcpProxyV4) == 8);
static_assert(offsetof(ENGINE_CONFIG, TcpProxyV6) == 24);
static_assert(offsetof(ENGINE_CONFIG, UdpRelayV4) == 52);
static_assert(offsetof(ENGINE_CONFIG, UdpRelayV6) == 68);
static_assert(offsetof(ENGINE_CONFIG, UdpSameSourceCheck) == 96);

struct CONNECTION_RECORD {
  UINT32 Size;  // 592
  UINT8 AppId[520];
  UINT32 Redirected;
  UINT8 IsUdp;
  UINT8 Reserved[3];
  UINT32 ProcessId;
  UINT8 Local[28];   // SOCKADDR_IN4 or SOCKADDR_IN6
  UINT8 Remote[28];  // SOCKADDR_IN4 or SOCKADDR_IN6
};
static_assert(sizeof(CONNECTION_RECORD) == 592);
static_assert(offsetof(CONNECTION_RECORD, Redirected) == 524);
static_assert(offsetof(CONNECTION_RECORD, IsUdp) == 528);
static_assert(offsetof(CONNECTION_RECORD, ProcessId) == 532);
static_assert(offsetof(CONNECTION_RECORD, Local) == 536);
static_assert(offsetof(CONNECTION_RECORD, Remote) == 564);

constexpr int kPatternUnits = 100;
struct PROCESS_LIST {
  UINT32 Size;  // 3612
  UINT8 Carried1[800];
  UINT16 Count;  // at most 200
  UINT8 Carried2[804];
  char16_t Patterns[kPatternUnits];  // zero-ended lower-case patterns
  UINT8 Carried3[1802];
};
static_assert(sizeof(PROCESS_LIST) == 3612);
static_assert(offsetof(PROCESS_LIST, Count) == 804);
static_assert(offsetof(PROCESS_LIST, Patterns) == 1610);
constexpr UINT16 kMaxProcessCount = 200;

// The fixed head of a RULE_SET; entries follow as 32-bit words.
struct RULE_SET {
  UINT32 Version;  // 1
  UINT32 WordCount;
  UINT32 ListKind;  // 1 include, 0 exclude
  UINT32 EntryCount;
};
static_assert(sizeof(RULE_SET) == 16);
constexpr UINT32 kRuleListExclude = 0;
constexpr UINT32 kRuleListInclude = 1;

#pragma pack(pop)

}  // namespace kestru::morvane
