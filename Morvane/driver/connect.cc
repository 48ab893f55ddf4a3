// ConnectRedirectClassify: admission, the connection record, the process and
// rule tests, queueing, the UDP flow entry and the TCP connect-request rewrite.

#include <cstring>

#include "Morvane/driver/byteorder.h"
#include "Morvane/driver/callouts.h"
#include "Morvane/driver/locks.h"
#include "Morvane/driver/match.h"
#include "Morvane/driver/state.h"

namespace kestru::morvane {
namespace {

using kp::FWPS_VALUE;
using kp::ValueType;

constexpr UINT8 kProtocolTcp = 6;
constexpr UINT8 kProtocolUdp = 17;
// AppId holds at most this many bytes of the application id.
constexpr UINT32 kAppIdBytes = 518;

const FWPS_VALUE* field(const kp::FWPS_INCOMING_VALUES* values, UINT32 index, ValueType type) {
  if (values == nullptr || values->Values == nullptr || index >= values->ValueCount) {
    return nullptr;
  }
  const FWPS_VALUE* value = &values->Values[index];
  return value->Type == type ? value : nullptr;
}

// One side of the connection as the layer gives it.
struct Endpoint {
  UINT8 Address[16];  // IPv4: the first four bytes, network order
  UINT16 Port;        // host order
};

bool readEndpoint(const kp::FWPS_INCOMING_VALUES* values, bool ipv6, UINT32 address_index,
                  UINT32 port_index, Endpoint* out) {
  const FWPS_VALUE* port = field(values, port_index, ValueType::kUint16);
  if (port == nullptr) return false;
  out->Port = port->Uint16;
  std::memset(out->Address, 0, sizeof out->Address);
  if (ipv6) {
    const FWPS_VALUE* address = field(values, address_index, ValueType::kBytes16);
    if (address == nullptr || address->Bytes16 == nullptr) return false;
    std::memcpy(out->Address, address->Bytes16, 16);
  } else {
    const FWPS_VALUE* address = field(values, address_index, ValueType::kUint32);
    if (address == nullptr) return false;
    const UINT32 network = Swap32(address->Uint32);
    std::memcpy(out->Address, &network, 4);
  }
  return true;
}

bool isMappedV4(const UINT8 (&address)[16]) {
  for (int i = 0; i < 10; ++i) {
    if (address[i] != 0) return false;
  }
  return address[10] == 0xFF && address[11] == 0xFF;
}

// The endpoint as an IPv4 socket address; for IPv6 the last four bytes.
SOCKADDR_IN4 socketAddressV4(const Endpoint& endpoint, bool ipv6) {
  SOCKADDR_IN4 address{};
  address.Family = kp::AF_INET_FAMILY;
  address.Port = Swap16(endpoint.Port);
  std::memcpy(&address.Address, endpoint.Address + (ipv6 ? 12 : 0), 4);
  return address;
}

SOCKADDR_IN6 socketAddressV6(const Endpoint& endpoint) {
  SOCKADDR_IN6 address{};
  address.Family = kp::AF_INET6_FAMILY;
  address.Port = Swap16(endpoint.Port);
  std::memcpy(address.Address, endpoint.Address, 16);
  return address;
}

void fillRecord(CONNECTION_RECORD* record, const kp::FWPS_INCOMING_VALUES* values, UINT32 pid,
                bool is_udp, bool ipv6, bool mapped, const Endpoint& local,
                const Endpoint& remote) {
  record->Size = sizeof(CONNECTION_RECORD);
  record->ProcessId = pid;
  record->IsUdp = is_udp ? 1 : 0;
  if (!ipv6 || mapped) {
    const SOCKADDR_IN4 l = socketAddressV4(local, ipv6);
    const SOCKADDR_IN4 r = socketAddressV4(remote, ipv6);
    std::memcpy(record->Local, &l, sizeof l);
    std::memcpy(record->Remote, &r, sizeof r);
  } else {
    const SOCKADDR_IN6 l = socketAddressV6(local);
    const SOCKADDR_IN6 r = socketAddressV6(remote);
    std::memcpy(record->Local, &l, sizeof l);
    std::memcpy(record->Remote, &r, sizeof r);
  }
  const FWPS_VALUE* appId = field(values, kp::FIELD_CONNECT_APP_ID, ValueType::kBlob);
  if (appId != nullptr && appId->Blob != nullptr && appId->Blob->Data != nullptr) {
    const UINT32 size = appId->Blob->Size < kAppIdBytes ? appId->Blob->Size : kAppIdBytes;
    std::memcpy(record->AppId, appId->Blob->Data, size);
  }
}

bool processTest(const CONNECTION_RECORD& record) {
  DRIVER_STATE& state = State();
  SharedSpinLockGuard lock(&state.RulesLock);
  return ProcessListed(record.AppId, state.ProcessList);
}

bool ruleTest(bool is_udp, UINT16 port, UINT32 address) {
  DRIVER_STATE& state = State();
  SharedSpinLockGuard lock(&state.RulesLock);
  return RulesMatch(state.IncludeRules, is_udp, port, address) &&
         !RulesMatch(state.ExcludeRules, is_udp, port, address);
}

void enterFlow(const Endpoint& local, const Endpoint& remote, UINT16 flow_id) {
  const UINT8* l = local.Address;
  const UINT8* r = remote.Address;
  kp::DbgPrintEx(kp::DPFLTR_IHVDRIVER_ID, kp::DPFLTR_ERROR_LEVEL,
                 "UDP RD: %u.%u.%u.%u:%i -> %u.%u.%u.%u:%i\n", l[0], l[1], l[2], l[3],
                 static_cast<int>(local.Port), r[0], r[1], r[2], r[3],
                 static_cast<int>(remote.Port));
  FLOW_ENTRY* entry = FlowEntryAllocate();
  if (entry == nullptr) return;
  entry->Local = socketAddressV4(local, false);
  entry->Remote = socketAddressV4(remote, false);
  entry->FlowId = flow_id;
  entry->UseCount = 0;
  FlowTableInsert(entry);
}

// Points the request at the proxy and hands it to the proxy process.
void rewriteRequest(kp::FWPS_CONNECT_REQUEST* request, bool ipv6) {
  DRIVER_STATE& state = State();
  const ENGINE_CONFIG& config = state.Config;
  UINT8* remote = request->RemoteAddressAndPort.Bytes;
  const UINT8* local = request->LocalAddressAndPort.Bytes;
  const UINT32 loopbackV4 = Swap32(0x7F000001);
  if (ipv6) {
    // Mapped connections only: the proxy's IPv4 address, or loopback.
    UINT8 mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    const UINT32 target = config.TcpProxyV4.Address != 0 ? config.TcpProxyV4.Address : loopbackV4;
    std::memcpy(mapped + 12, &target, 4);
    std::memcpy(remote + offsetof(SOCKADDR_IN6, Address), mapped, 16);
  } else {
    // Back to the address it leaves from, or loopback when it is not bound.
    UINT32 target = 0;
    std::memcpy(&target, local + offsetof(SOCKADDR_IN4, Address), 4);
    if (target == 0) target = loopbackV4;
    if (config.TcpProxyV4.Address != 0) target = config.TcpProxyV4.Address;
    std::memcpy(remote + offsetof(SOCKADDR_IN4, Address), &target, 4);
  }
  const UINT16 port = config.TcpProxyV4.Port;
  std::memcpy(remote + offsetof(SOCKADDR_IN4, Port), &port, 2);
  request->LocalRedirectTargetPID = config.ProxyProcessId;
  request->LocalRedirectHandle = state.RedirectHandle;
}

void redirectTcp(const kp::FWPS_INCOMING_METADATA_VALUES* metadata, const void* classify_context,
                 const kp::FWPS_FILTER* filter, kp::FWPS_CLASSIFY_OUT* out, bool ipv6) {
  DRIVER_STATE& state = State();
  kp::UINT64 classifyHandle = 0;
  if (!kp::NT_SUCCESS(kp::AcquireClassifyHandle(classify_context, 0, &classifyHandle))) return;
  kp::FWPS_CONNECT_REQUEST* request = nullptr;
  const kp::UINT64 filterId = filter != nullptr ? filter->FilterId : 0;
  if (kp::NT_SUCCESS(
          kp::AcquireWritableLayerDataPointer(classifyHandle, filterId, 0, &request, out))) {
    bool cancelled = false;
    if (state.RedirectHandle != nullptr &&
        (metadata->CurrentMetadataValues & kp::METADATA_REDIRECT_RECORD_HANDLE) != 0) {
      // Redirected before, by us or by another driver: leave it alone, or
      // the connection would loop through the proxy.
      cancelled =
          kp::QueryConnectionRedirectState(metadata->RedirectRecords, state.RedirectHandle) !=
          kp::RedirectState::kNotRedirected;
    }
    if (!cancelled && request->LocalRedirectTargetPID == 0) {
      rewriteRequest(request, ipv6);
    }
    // Applied in every case: the platform holds the writable copy until then.
    kp::ApplyModifiedLayerData(classifyHandle, request, 0);
  }
  kp::ReleaseClassifyHandle(classifyHandle);
}

}  // namespace

void ConnectRedirectClassify(const kp::FWPS_INCOMING_VALUES* values,
                             const kp::FWPS_INCOMING_METADATA_VALUES* metadata, void*,
                             const void* classify_context, const kp::FWPS_FILTER* filter,
                             kp::UINT64, kp::FWPS_CLASSIFY_OUT* out) {
  if (out == nullptr || (out->Rights & kp::RIGHT_ACTION_WRITE) == 0) return;
  out->ActionType = kp::Action::kPermit;
  DRIVER_STATE& state = State();
  if (!state.Active.load(std::memory_order_acquire) || values == nullptr) return;

  bool ipv6 = false;
  if (values->LayerId == kp::LAYER_ID_ALE_CONNECT_REDIRECT_V6) {
    ipv6 = true;
  } else if (values->LayerId != kp::LAYER_ID_ALE_CONNECT_REDIRECT_V4) {
    return;
  }
  const FWPS_VALUE* protocol = field(values, kp::FIELD_CONNECT_PROTOCOL, ValueType::kUint8);
  if (protocol == nullptr || (protocol->Uint8 != kProtocolTcp && protocol->Uint8 != kProtocolUdp)) {
    return;
  }
  const bool isUdp = protocol->Uint8 == kProtocolUdp;
  if (ipv6 && isUdp) return;
  Endpoint local{};
  Endpoint remote{};
  if (!readEndpoint(values, ipv6, kp::FIELD_CONNECT_LOCAL_ADDRESS, kp::FIELD_CONNECT_LOCAL_PORT,
                    &local) ||
      !readEndpoint(values, ipv6, kp::FIELD_CONNECT_REMOTE_ADDRESS, kp::FIELD_CONNECT_REMOTE_PORT,
                    &remote)) {
    return;
  }
  if (isUdp && remote.Port == Swap16(state.Config.UdpRelayV4.Port)) return;
  const bool mapped = ipv6 && isMappedV4(remote.Address);
  if (ipv6 && !mapped) return;
  if (local.Port == 0) return;
  if (metadata == nullptr || (metadata->CurrentMetadataValues & kp::METADATA_PROCESS_ID) == 0 ||
      metadata->ProcessId == state.Config.ProxyProcessId) {
    return;
  }
  if (state.PendingCount.load(std::memory_order_relaxed) >= kPendingLimit) return;

  PENDING_RECORD* pending = PendingRecordAllocate();
  if (pending == nullptr) return;
  fillRecord(&pending->Record, values, static_cast<UINT32>(metadata->ProcessId), isUdp, ipv6,
             mapped, local, remote);

  // From here on both families are IPv4: the IPv6 layer only goes on for mapped
  // connections, whose embedded address sits in the last four bytes.
  UINT32 remoteNetwork = 0;
  std::memcpy(&remoteNetwork, remote.Address + (ipv6 ? 12 : 0), 4);
  bool redirect =
      processTest(pending->Record) && ruleTest(isUdp, remote.Port, Swap32(remoteNetwork));
  if (redirect && isUdp && state.Config.UdpSameSourceCheck == 1 &&
      FlowSameSourceHeld(Swap16(local.Port), Swap16(remote.Port), remoteNetwork)) {
    redirect = false;
  }
  pending->Record.Redirected = redirect ? 1 : 0;
  const UINT16 flowId = PendingQueueAppendRecord(pending, redirect && isUdp);
  // The record now belongs to the queue and may already be collected.
  pending = nullptr;
  if (!redirect) return;
  if (isUdp) {
    enterFlow(local, remote, flowId);
  } else {
    redirectTcp(metadata, classify_context, filter, out, ipv6);
  }
}

}  // namespace kestru::morvane
